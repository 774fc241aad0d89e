// What ends each command of the agent's protocol. The agent answers every
// command with single lines; which lines, and how many, is this table:
//
//   command sent                   its final reply
//   "i ping"                       "i ping"
//   "i stop"                       "i stop 0" (then the agent ends)
//   any other "i " line            "i Kestrid 1 - unrecognized 'i cmd' <line>"
//   "d Kestrid " ...               "d Kestrid <code> " or "d Kestrid 1 Unable to start Quilm0 0"
//   "d InstallService " ...        "d InstallService <code> ", or a refusal:
//                                  "d InstallService 1 Unable to start Varnholt.sh 0",
//                                  "d InstallService 1 <n> args sent minimum args 7 required",
//                                  "d InstallService 1 invalid service argument count <n>"
//   "d RemoveService" ...          with no target described yet: the request "d GetHostInfo",
//                                  answered by the console, then as for a description;
//                                  otherwise one "d RemoveService <code> " (or
//                                  "d RemoveService 1 Unable to start Varnholt.sh 0") per
//                                  described target, plus "RebootServerFinished <code> " (or
//                                  the same start failure) when a reboot was asked
//   "d GetHostInfo" ...            refused: "d RemoveService 1 1" (no description),
//                                  "d GetHostInfo 1 <n> args sent minimum args 7 required",
//                                  "d GetHostInfo 1 invalid service argument count <n>";
//                                  accepted: the target joins the list, then as for a removal
//   any other "d " line            "d Kestrid 1 - Cmd unrecognized <line>"
//   any other line                 "d Kestrid 1 unrecognized message <line>"
//
// Status: the field after the command word ("RebootServerFinished": the
// field after it); anything but 0 reports a failure.
#include "replytable.h"

#include <QList>

namespace {

// How the agent dispatches a line (it sees it with its line feed).
struct Dispatch {
    const char *text;
    bool wholeLine;
    CommandKind kind;
};
const Dispatch kDispatch[] = {
    {"i ping\n", true, CommandKind::Ping},
    {"i stop\n", true, CommandKind::Stop},
    {"i ", false, CommandKind::UnknownInfo},
    {"d Kestrid ", false, CommandKind::Discovery},
    {"d InstallService ", false, CommandKind::Install},
    {"d RemoveService", false, CommandKind::Removal},
    {"d GetHostInfo", false, CommandKind::HostInfo},
    {"d ", false, CommandKind::UnknownCommand},
};

// The one reply (by its beginning) that ends each command of one reply.
struct Ending {
    CommandKind kind;
    const char *reply;
    bool wholeReply;
};
const Ending kEndings[] = {
    {CommandKind::Ping, "i ping", true},
    {CommandKind::Stop, "i stop 0", true},
    {CommandKind::UnknownInfo, "i Kestrid 1 - unrecognized 'i cmd' ", false},
    {CommandKind::Discovery, "d Kestrid ", false},
    {CommandKind::Install, "d InstallService ", false},
    {CommandKind::UnknownCommand, "d Kestrid 1 - Cmd unrecognized ", false},
    {CommandKind::UnknownLine, "d Kestrid 1 unrecognized message ", false},
};

// Install replies after which the agent did not take the target.
const char kInstallTooFew[] = "args sent minimum args 7 required";
const char kInstallBadCount[] = "d InstallService 1 invalid service argument count ";
const char kInstallRefused[] = "d InstallService 1 ";

const char kHostInfoRequest[] = "d GetHostInfo";
const char kNoDescription[] = "d RemoveService 1 1";
const char kDescriptionRefused[] = "d GetHostInfo 1 ";
const char kRemovalReply[] = "d RemoveService ";
const char kRebootReply[] = "RebootServerFinished ";
const char kListEmpty[] = "d RemoveService 1 The RemoteService List is empty";

// The replies that echo the line they answer.
const char *const kEchoingReplies[] = {
    "i Kestrid 1 - unrecognized 'i cmd' ",
    "d Kestrid 1 - Cmd unrecognized ",
    "d Kestrid 1 unrecognized message ",
};

const char kRebootWord[] = "RebootServerFinished";
const char kSuccess[] = "0";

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
    return !tooFew && !reply.startsWith(kInstallBadCount);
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
    const int statusField = fields.value(0) == kRebootWord ? 1 : 2;
    if (fields.size() <= statusField)
        return false; // "i ping" carries no status
    return fields.at(statusField) != kSuccess;
}

qsizetype EchoStart(const QByteArray &reply)
{
    for (const char *echoing : kEchoingReplies)
        if (reply.startsWith(echoing))
            return qsizetype(qstrlen(echoing));
    return -1;
}

QByteArray NoTargetDescription()
{
    return kHostInfoRequest;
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
        if (reply == kListEmpty || --removalRepliesLeft == 0)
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
