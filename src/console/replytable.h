// What ends each command of the agent's protocol. The console plays the
// parent and sends one command at a time, so it must know exactly which
// reply is a command's last: this tracker follows the agent's state as far
// as the replies depend on it (how many targets it has been told of, the
// reboot wish of the last removal request) and classifies each reply.
#pragma once

#include "replyfields.h"

#include "Common/protocol.h"

#include <QByteArray>

#include <optional>

// The commands of Common/protocol.h's table, by which the console names
// what it sent.
using CommandKind = Protocol::Command;

// The command a line is taken for, as the agent dispatches it.
CommandKind CommandKindOf(const QByteArray &line);
// The steps of the runs a command's replies end, in the row's order.
QByteArrayList RunStepsOf(CommandKind kind);

// Where the received line starts in a reply that echoes it (the replies to
// unrecognised lines); -1 for other replies.
qsizetype EchoStart(const QByteArray &reply);

// The bare description the console gives when it knows no target.
QByteArray NoTargetDescription();

class ReplyTracker
{
public:
    enum class Outcome {
        More,              // a reply of the pending command; more follow
        Final,             // the pending command's last reply
        HostInfoWanted,    // the agent asks for the target's description
        Unexpected,        // not a reply to the pending command
    };

    // `line` is the command sent, without its line feed. Discoveries (or
    // installs) sent one after another before their replies are pending
    // together: each reply but the last is More.
    void Sent(const QByteArray &line);
    // The console answered the agent's request for the target's description.
    void DescriptionSent();
    Outcome Take(const QByteArray &reply);

    bool Pending() const { return kind.has_value(); }
    // The kind of the command sent last, pending or finished.
    CommandKind Kind() const { return sentKind; }
    int DescribedTargets() const { return describedTargets; }

private:
    enum class Removal { NotRemoving, WaitingForHostInfoRequest, WaitingForDescriptionOutcome, Counting };

    Outcome TakeRemovalReply(const QByteArray &reply);
    Outcome Finish();

    std::optional<CommandKind> kind;
    CommandKind sentKind = CommandKind::Ping;
    Removal removal = Removal::NotRemoving;
    int removalRepliesLeft = 0;
    int pendingRuns = 0;  // discoveries or installs sent side by side
    // The agent's list of described targets grows by one with every
    // discovery, accepted install request and accepted description; it
    // never shrinks, and a removal runs once per entry.
    int describedTargets = 0;
    bool rebootAfterRemove = false;
};
