// What ends each command of the agent's protocol (Common/protocol.h). The
// agent answers every command with single lines; which lines, and how many,
// is this table (names in Protocol):
//
//   command sent            its final reply
//   kPing                   kPing, echoed
//   kStop                   kStopped (then the agent ends)
//   any other kInfoType     kUnrecognizedInfo
//   kDiscover ...           kDiscoveryFinished or kDiscoveryNotStarted
//   kInstall ...            kInstallFinished, or a refusal: kInstallNotStarted,
//                           kInstallTooFewBlanks, kInstallBadCount
//   kRemove ...             with no target described yet: the request kHostInfoRequest,
//                           answered by the console, then as for a description;
//                           otherwise one kRemovalFinished (or kRemovalNotStarted) per
//                           described target, plus kRebootFinished (or kRemovalNotStarted)
//                           when a reboot was asked
//   kHostInfo ...           refused: kNoDescription, kHostInfoTooFewBlanks,
//                           kHostInfoBadCount; accepted: the target joins the list,
//                           then as for a removal
//   any other kCommandType  kUnrecognizedCommand
//   any other line          kUnrecognizedMessage
//
// Status: Protocol::StatusField; anything but kSuccess reports a failure.
#include "replytable.h"

#include "Common/protocol.h"

#include <QByteArrayView>
#include <QList>

#include <string_view>

namespace {

QByteArrayView bytes(std::string_view text)
{
    return QByteArrayView(text.data(), qsizetype(text.size()));
}

// How the agent dispatches a line (it sees it with its line feed).
struct Dispatch {
    QByteArrayView text;
    bool wholeLine;
    CommandKind kind;
};
const Dispatch kDispatch[] = {
    {bytes(Protocol::kPing), true, CommandKind::Ping},
    {bytes(Protocol::kStop), true, CommandKind::Stop},
    {bytes(Protocol::kInfoType), false, CommandKind::UnknownInfo},
    {bytes(Protocol::kDiscover), false, CommandKind::Discovery},
    {bytes(Protocol::kInstall), false, CommandKind::Install},
    {bytes(Protocol::kRemove), false, CommandKind::Removal},
    {bytes(Protocol::kHostInfo), false, CommandKind::HostInfo},
    {bytes(Protocol::kCommandType), false, CommandKind::UnknownCommand},
};

// The one reply (by its beginning) that ends each command of one reply.
struct Ending {
    CommandKind kind;
    QByteArrayView reply;
    bool wholeReply;
};
const Ending kEndings[] = {
    {CommandKind::Ping, bytes(Protocol::WithoutLineEnd(Protocol::kPing)), true},
    {CommandKind::Stop, bytes(Protocol::WithoutLineEnd(Protocol::kStopped)), true},
    {CommandKind::UnknownInfo, bytes(Protocol::Head(Protocol::kUnrecognizedInfo)), false},
    {CommandKind::Discovery, bytes(Protocol::Head(Protocol::kDiscoveryFinished)), false},
    {CommandKind::Install, bytes(Protocol::Head(Protocol::kInstallFinished)), false},
    {CommandKind::UnknownCommand, bytes(Protocol::Head(Protocol::kUnrecognizedCommand)), false},
    {CommandKind::UnknownLine, bytes(Protocol::Head(Protocol::kUnrecognizedMessage)), false},
};

// Install replies after which the agent did not take the target.
const QByteArrayView kInstallTooFew = bytes(Protocol::Tail(Protocol::kInstallTooFewBlanks));
const QByteArrayView kInstallBadCountHead = bytes(Protocol::Head(Protocol::kInstallBadCount));
const QByteArrayView kInstallRefused = bytes(Protocol::Head(Protocol::kInstallTooFewBlanks));

const QByteArrayView kHostInfoRequest = bytes(Protocol::WithoutLineEnd(Protocol::kHostInfoRequest));
const QByteArrayView kNoDescription = bytes(Protocol::WithoutLineEnd(Protocol::kNoDescription));
// Both refusals of a description begin so.
const QByteArrayView kDescriptionRefused = bytes(Protocol::Head(Protocol::kHostInfoTooFewBlanks));
const QByteArrayView kRemovalReply = bytes(Protocol::Head(Protocol::kRemovalFinished));
const QByteArrayView kRebootReply = bytes(Protocol::Head(Protocol::kRebootFinished));

// The replies that echo the line they answer.
const QByteArrayView kEchoingReplies[] = {
    bytes(Protocol::Head(Protocol::kUnrecognizedInfo)),
    bytes(Protocol::Head(Protocol::kUnrecognizedCommand)),
    bytes(Protocol::Head(Protocol::kUnrecognizedMessage)),
};

// The protocol's fields: split at blanks, a run of blanks one separator.
QList<QByteArray> fieldsOf(const QByteArray &line)
{
    QList<QByteArray> fields;
    for (const QByteArray &field : line.split(' '))
        if (!field.isEmpty())
            fields << field;
    return fields;
}

bool isRemovalReply(const QByteArray &reply)
{
    return reply.startsWith(kRemovalReply) || reply.startsWith(kRebootReply);
}

bool installTookTarget(const QByteArray &reply)
{
    const bool tooFew = reply.startsWith(kInstallRefused) && reply.endsWith(kInstallTooFew);
    return !tooFew && !reply.startsWith(kInstallBadCountHead);
}

} // namespace

CommandKind CommandKindOf(const QByteArray &line)
{
    const QByteArray received = line + '\n';
    for (const Dispatch &entry : kDispatch) {
        if (entry.wholeLine ? received == entry.text : received.startsWith(entry.text))
            return entry.kind;
    }
    return CommandKind::UnknownLine;
}

bool ReplyReportsFailure(const QByteArray &reply)
{
    const QList<QByteArray> fields = fieldsOf(reply);
    const QByteArray first = fields.value(0);
    const int statusField = Protocol::StatusField(std::string_view(first.constData(), size_t(first.size())));
    if (fields.size() <= statusField)
        return false; // a ping's reply carries no status
    return fields.at(statusField) != Protocol::kSuccess;
}

qsizetype EchoStart(const QByteArray &reply)
{
    for (QByteArrayView echoing : kEchoingReplies)
        if (reply.startsWith(echoing))
            return echoing.size();
    return -1;
}

QByteArray NoTargetDescription()
{
    return Protocol::kHostInfo;
}

void ReplyTracker::Sent(const QByteArray &line)
{
    const CommandKind sent = CommandKindOf(line);
    // Runs of one kind side by side: each ends with one reply.
    const bool anotherRun = kind == sent && (sent == CommandKind::Discovery || sent == CommandKind::Install);
    pendingRuns = anotherRun ? pendingRuns + 1 : 1;
    kind = sent;
    sentKind = *kind;
    removal = Removal::NotRemoving;
    switch (*kind) {
    case CommandKind::Discovery:
        ++describedTargets; // taken before the script even starts
        break;
    case CommandKind::Removal:
        rebootAfterRemove = fieldsOf(line).value(2).trimmed().toInt() != 0;
        if (describedTargets == 0) {
            removal = Removal::WaitingForHostInfoRequest;
        } else {
            removal = Removal::Counting;
            removalRepliesLeft = describedTargets + (rebootAfterRemove ? 1 : 0);
        }
        break;
    case CommandKind::HostInfo:
        removal = Removal::WaitingForDescriptionOutcome;
        break;
    default:
        break;
    }
}

void ReplyTracker::DescriptionSent()
{
    removal = Removal::WaitingForDescriptionOutcome;
}

ReplyTracker::Outcome ReplyTracker::Take(const QByteArray &reply)
{
    if (!kind)
        return Outcome::Unexpected;
    if (removal != Removal::NotRemoving)
        return TakeRemovalReply(reply);
    for (const Ending &ending : kEndings) {
        if (ending.kind != *kind)
            continue;
        if (ending.wholeReply ? reply != ending.reply : !reply.startsWith(ending.reply))
            return Outcome::Unexpected;
        if (*kind == CommandKind::Install && installTookTarget(reply))
            ++describedTargets;
        if (--pendingRuns > 0)
            return Outcome::More;
        return Finish();
    }
    return Outcome::Unexpected;
}

ReplyTracker::Outcome ReplyTracker::TakeRemovalReply(const QByteArray &reply)
{
    switch (removal) {
    case Removal::WaitingForHostInfoRequest:
        if (reply == kHostInfoRequest)
            return Outcome::HostInfoWanted;
        return Outcome::Unexpected;
    case Removal::WaitingForDescriptionOutcome:
        if (reply == kNoDescription || reply.startsWith(kDescriptionRefused)) {
            return Finish();
        }
        if (!isRemovalReply(reply))
            return Outcome::Unexpected;
        ++describedTargets;
        removal = Removal::Counting;
        removalRepliesLeft = describedTargets + (rebootAfterRemove ? 1 : 0);
        return TakeRemovalReply(reply);
    case Removal::Counting:
        if (!isRemovalReply(reply))
            return Outcome::Unexpected;
        if (reply == Protocol::kRemovalListEmpty || --removalRepliesLeft == 0)
            return Finish();
        return Outcome::More;
    case Removal::NotRemoving:
        break;
    }
    return Outcome::Unexpected;
}

ReplyTracker::Outcome ReplyTracker::Finish()
{
    kind.reset();
    removal = Removal::NotRemoving;
    return Outcome::Final;
}
