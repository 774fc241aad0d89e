// What ends each command of the agent's protocol. The commands, the order
// in which a line is taken for one, and the replies each may send are the
// table of Common/protocol.h (Protocol::kCommands); what this file adds is
// which reply is a command's last:
//
//   - a command that sends one reply a line ends with any reply of its row;
//     the row's `describes` says when the agent has taken a target (at once,
//     or with a run reply: an install's refusals take none);
//   - a removal with no target described yet ends with the agent's request
//     kHostInfoRequest, which the console answers, then as for a
//     description; otherwise one run reply per described target, plus one
//     for the reboot when it was asked (kRemovalListEmpty ends it at once);
//   - a description (kHostInfo) ends with a refusal of its row, or is
//     accepted: the target joins the list, then as for a removal.
//
// A reply's status is read by replyfields.h.
#include "replytable.h"

#include <QByteArrayView>
#include <QList>

#include <string_view>

namespace {

std::string_view view(const QByteArray &bytes)
{
    return std::string_view(bytes.constData(), size_t(bytes.size()));
}

// The reply of `command`'s row that `reply` is, or null.
const Protocol::Reply *replyOf(Protocol::Command command, const QByteArray &reply)
{
    const Protocol::CommandRow &row = Protocol::RowOf(command);
    for (std::size_t i = 0; i < row.replyCount; ++i) {
        if (Protocol::Filling(row.replies[i].format, view(reply)))
            return &row.replies[i];
    }
    return nullptr;
}

bool isRunReply(const Protocol::Reply *reply)
{
    return reply && reply->sent != Protocol::Sent::Answer;
}

} // namespace

CommandKind CommandKindOf(const QByteArray &line)
{
    return Protocol::RowFor(view(line + '\n')).command;
}

QByteArrayList RunStepsOf(CommandKind kind)
{
    QByteArrayList steps;
    const Protocol::CommandRow &row = Protocol::RowOf(kind);
    for (std::size_t i = 0; i < row.replyCount; ++i)
        if (row.replies[i].step)
            steps << row.replies[i].step;
    return steps;
}

qsizetype EchoStart(const QByteArray &reply)
{
    for (const Protocol::CommandRow &row : Protocol::kCommands) {
        if (!row.echoes)
            continue;
        const std::string_view head = Protocol::Head(row.replies[0].format);
        if (reply.startsWith(QByteArrayView(head.data(), qsizetype(head.size()))))
            return qsizetype(head.size());
    }
    return -1;
}

QByteArray NoTargetDescription()
{
    return Protocol::kHostInfo;
}

void ReplyTracker::Sent(const QByteArray &line)
{
    const CommandKind sent = CommandKindOf(line);
    const Protocol::Describes describes = Protocol::RowOf(sent).describes;
    // Runs of one kind side by side: each ends with one reply.
    const bool anotherRun = kind == sent && describes != Protocol::Describes::No;
    pendingRuns = anotherRun ? pendingRuns + 1 : 1;
    kind = sent;
    sentKind = *kind;
    removal = Removal::NotRemoving;
    if (describes == Protocol::Describes::WhenTaken)
        ++describedTargets; // taken before the script even starts
    switch (*kind) {
    case CommandKind::Removal:
        rebootAfterRemove = ProtocolFields(line).value(2).trimmed().toInt() != 0;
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
    const Protocol::Reply *taken = replyOf(*kind, reply);
    if (!taken)
        return Outcome::Unexpected;
    if (Protocol::RowOf(*kind).describes == Protocol::Describes::WhenRunReply && isRunReply(taken))
        ++describedTargets;
    if (--pendingRuns > 0)
        return Outcome::More;
    return Finish();
}

ReplyTracker::Outcome ReplyTracker::TakeRemovalReply(const QByteArray &reply)
{
    switch (removal) {
    case Removal::WaitingForHostInfoRequest:
        if (view(reply) == Protocol::WithoutLineEnd(Protocol::kHostInfoRequest))
            return Outcome::HostInfoWanted;
        return Outcome::Unexpected;
    case Removal::WaitingForDescriptionOutcome: {
        const Protocol::Reply *taken = replyOf(CommandKind::HostInfo, reply);
        if (!taken)
            return Outcome::Unexpected;
        if (!isRunReply(taken))
            return Finish(); // the description was refused
        ++describedTargets;
        removal = Removal::Counting;
        removalRepliesLeft = describedTargets + (rebootAfterRemove ? 1 : 0);
        return TakeRemovalReply(reply);
    }
    case Removal::Counting: {
        const Protocol::Reply *taken = replyOf(CommandKind::Removal, reply);
        if (!taken || taken->format == Protocol::kHostInfoRequest)
            return Outcome::Unexpected;
        if (!isRunReply(taken) || --removalRepliesLeft == 0)
            return Finish(); // kRemovalListEmpty ends it at once
        return Outcome::More;
    }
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
