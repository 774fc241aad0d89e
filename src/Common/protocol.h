// The agent's protocol: the lines the parent sends and the lines the agent
// answers with, written once for the agent and for its clients (the console,
// the fuzzer). Every line ends with one line feed; the agent adds it to a
// reply that lacks it. A text that holds its line feed here has it in the
// trace too.
//
// kCommands at the end is the one table of the commands: how a line is
// recognised, in the order the agent tries them, the replies each may
// bring, and what a client must know of each: which field holds a
// password, whether the command describes a target, which replies end a
// script run. Replies carry the exit code of the script run they report, or
// a fixed status. %1 stands for the exit code, the received line (line feed
// included) or a count.
#pragma once

#include <cstddef>
#include <iterator>
#include <optional>
#include <string_view>

namespace Protocol {

// Message types: the line's first two characters.
inline constexpr char kInfoType[] = "i ";
inline constexpr char kCommandType[] = "d ";

// Commands (their rows in kCommands). Ping and stop are whole lines; the
// others are prefixes, and the last two have no trailing blank, so
// "d RemoveServiceNow" is a removal too.
inline constexpr char kPing[] = "i ping\n"; // answered with itself
inline constexpr char kStop[] = "i stop\n";
inline constexpr char kDiscover[] = "d Kestrid ";
inline constexpr char kInstall[] = "d InstallService ";
inline constexpr char kRemove[] = "d RemoveService";
inline constexpr char kHostInfo[] = "d GetHostInfo";
// The service a discovery's target record names: the one a removal that
// follows a discovery removes.
inline constexpr char kDiscoveredServiceName[] = "TARVOServerW32";
inline constexpr char kDiscoveredServiceExe[] = "TARVOServerW32.exe";

// The agent's trace, in its output directory.
inline constexpr char kTraceFileName[] = "Kestrid.trace";

// Stop: the last line before the agent ends.
inline constexpr char kStopped[] = "i stop 0\n";

// Lines that name no command: each echoes the line it answers.
inline constexpr char kUnrecognizedInfo[] = "i Kestrid 1 - unrecognized 'i cmd' %1";
inline constexpr char kUnrecognizedCommand[] = "d Kestrid 1 - Cmd unrecognized %1";
inline constexpr char kUnrecognizedMessage[] = "d Kestrid 1 unrecognized message %1";

// Discovery.
inline constexpr char kDiscoveryFinished[] = "d Kestrid %1 ";
inline constexpr char kDiscoveryNotStarted[] = "d Kestrid 1 Unable to start Quilm0 %1";

// Install. The refusals: %1 = the blanks counted, the service-argument count.
inline constexpr char kInstallFinished[] = "d InstallService %1 ";
inline constexpr char kInstallNotStarted[] = "d InstallService 1 Unable to start Varnholt.sh %1";
inline constexpr char kInstallTooFewBlanks[] = "d InstallService 1 %1 args sent minimum args 7 required\n";
inline constexpr char kInstallBadCount[] = "d InstallService 1 invalid service argument count %1";

// Removal. With no target described yet the agent sends the request, and the
// parent's "d GetHostInfo" answer describes the target (refusals as for an
// install; a bare answer gives kNoDescription). One finished or not-started
// reply per described target, then one for the reboot when it was asked.
inline constexpr char kHostInfoRequest[] = "d GetHostInfo\n";
inline constexpr char kHostInfoTooFewBlanks[] = "d GetHostInfo 1 %1 args sent minimum args 7 required\n";
inline constexpr char kHostInfoBadCount[] = "d GetHostInfo 1 invalid service argument count %1";
inline constexpr char kNoDescription[] = "d RemoveService 1 1\n";
inline constexpr char kRemovalListEmpty[] = "d RemoveService 1 The RemoteService List is empty";
inline constexpr char kRemovalFinished[] = "d RemoveService %1 ";
// Also the reboot run's, when it does not start.
inline constexpr char kRemovalNotStarted[] = "d RemoveService 1 Unable to start Varnholt.sh %1";
inline constexpr char kRebootFinished[] = "RebootServerFinished %1 ";

// The status field: the third field of a reply, or the second after the
// reboot's word (fields are separated by runs of blanks). "0" is success,
// anything else a failure; a ping's reply has no status.
inline constexpr char kRebootWord[] = "RebootServerFinished";
inline constexpr char kSuccess[] = "0";
constexpr int StatusField(std::string_view firstField)
{
    return firstField == kRebootWord ? 1 : 2;
}

// For a reader of replies: the text as it arrives without its line feed, and
// a format's fixed text before and after its "%1".
constexpr std::string_view WithoutLineEnd(std::string_view text)
{
    return text.substr(0, text.size() - (text.size() > 0 && text.back() == '\n' ? 1 : 0));
}
constexpr std::string_view Head(std::string_view format)
{
    return format.substr(0, format.find("%1"));
}
constexpr std::string_view Tail(std::string_view format)
{
    const std::size_t at = format.find("%1");
    return at == std::string_view::npos ? std::string_view() : WithoutLineEnd(format.substr(at + 2));
}
// The text that stands for %1 when `reply` (without its line feed) is
// `format` filled in, or nothing when it is not; empty for a format without
// %1 that is the reply.
constexpr std::optional<std::string_view> Filling(std::string_view format, std::string_view reply)
{
    if (format.find("%1") == std::string_view::npos) {
        if (reply == WithoutLineEnd(format))
            return std::string_view();
        return std::nullopt;
    }
    const std::string_view head = Head(format);
    const std::string_view tail = Tail(format);
    if (reply.size() < head.size() + tail.size() || reply.substr(0, head.size()) != head
        || reply.substr(reply.size() - tail.size()) != tail)
        return std::nullopt;
    return reply.substr(head.size(), reply.size() - head.size() - tail.size());
}

// The commands, in the order in which a line is tried against them: the
// first row that matches takes the line. A row matches the whole line (its
// line feed included) or any line that begins with its prefix; the last row
// takes every line.
enum class Command {
    Ping,
    Stop,
    UnknownInfo,
    Discovery,
    Install,
    Removal,
    HostInfo,
    UnknownCommand,
    UnknownLine,
};

// When a reply is sent: while the line is handled (the command's only
// reply), or once for each script run the command asked for: when its
// script ended (%1 its exit code), or when it could not start (%1 is 0).
enum class Sent { Answer, RunFinished, RunNotStarted };

// A reply that ends a script run names the run's step, as the run's status
// record names it (remote/status_record.sh); null for the other replies.
struct Reply
{
    const char *format;
    Sent sent;
    const char *step = nullptr;
};

// Whether a command adds a target to the agent's one list of described
// targets (which every removal runs over): never, as soon as the agent
// takes the line (whether or not its run starts), or when it answers with
// one of its run replies (its refusals add none).
enum class Describes { No, WhenTaken, WhenRunReply };

// The field of a command's line that holds a password, counted from 0 (the
// message type), fields separated by runs of blanks; kNoPasswordField when
// none does. A client masks it wherever it shows or keeps the line.
inline constexpr int kNoPasswordField = -1;
inline constexpr int kTargetPasswordField = 5; // "d Command NAME ADDRESS USER PASSWORD ..."

// What a client makes of a command's line besides its replies, set on a
// row by the functions below (the agent reads none of it):
//   - echoes: the command's reply repeats the line after the reply's head;
//   - endsAgent: the agent ends after its reply;
//   - targetFields: a line of at least this many fields names its target
//     at fields 2 to 4 (NAME ADDRESS USER) and starts one run, of the step
//     of the row's first run reply; 0 when the line names none;
//   - actsOnDescribed: it acts on every target the agent was described
//     (shown and confirmed first), one run a target, then the run of the
//     row's second run step when field `afterField` is "1";
//   - refusalEnds: a reply that begins with the row's prefix and is not a
//     run reply ends the run of this step (a refused description ends its
//     removal).
struct CommandRow
{
    Command command;
    const char *prefix;
    bool wholeLine;
    const Reply *replies;
    std::size_t replyCount;
    int passwordField;
    Describes describes;
    bool echoes = false;
    bool endsAgent = false;
    int targetFields = 0;
    bool actsOnDescribed = false;
    int afterField = 0;
    const char *refusalEnds = nullptr;

    constexpr CommandRow Echoing() const
    {
        CommandRow row = *this;
        row.echoes = true;
        return row;
    }
    constexpr CommandRow EndingAgent() const
    {
        CommandRow row = *this;
        row.endsAgent = true;
        return row;
    }
    constexpr CommandRow NamingTarget(int fields) const
    {
        CommandRow row = *this;
        row.targetFields = fields;
        return row;
    }
    constexpr CommandRow OnDescribed(int field) const
    {
        CommandRow row = *this;
        row.actsOnDescribed = true;
        row.afterField = field;
        return row;
    }
    constexpr CommandRow RefusalEnds(const char *step) const
    {
        CommandRow row = *this;
        row.refusalEnds = step;
        return row;
    }
};

inline constexpr Reply kPingReplies[] = {{kPing, Sent::Answer}};
inline constexpr Reply kStopReplies[] = {{kStopped, Sent::Answer}};
inline constexpr Reply kUnknownInfoReplies[] = {{kUnrecognizedInfo, Sent::Answer}};
inline constexpr Reply kDiscoverReplies[] = {
    {kDiscoveryFinished, Sent::RunFinished, "discovery"},
    {kDiscoveryNotStarted, Sent::RunNotStarted},
};
inline constexpr Reply kInstallReplies[] = {
    {kInstallTooFewBlanks, Sent::Answer},
    {kInstallBadCount, Sent::Answer},
    {kInstallFinished, Sent::RunFinished, "install"},
    {kInstallNotStarted, Sent::RunNotStarted},
};
// One removal run per described target, then the reboot run when asked
// (kRemovalNotStarted also answers a reboot that did not start).
inline constexpr Reply kRemoveReplies[] = {
    {kHostInfoRequest, Sent::Answer},
    {kRemovalListEmpty, Sent::Answer},
    {kRemovalFinished, Sent::RunFinished, "remove"},
    {kRemovalNotStarted, Sent::RunNotStarted},
    {kRebootFinished, Sent::RunFinished, "reboot"},
};
// A refused description, or the removal's runs.
inline constexpr Reply kHostInfoReplies[] = {
    {kNoDescription, Sent::Answer},
    {kHostInfoTooFewBlanks, Sent::Answer},
    {kHostInfoBadCount, Sent::Answer},
    {kRemovalFinished, Sent::RunFinished, "remove"},
    {kRemovalNotStarted, Sent::RunNotStarted},
    {kRebootFinished, Sent::RunFinished, "reboot"},
};
inline constexpr Reply kUnknownCommandReplies[] = {{kUnrecognizedCommand, Sent::Answer}};
inline constexpr Reply kUnknownLineReplies[] = {{kUnrecognizedMessage, Sent::Answer}};

template <std::size_t N>
constexpr CommandRow Row(Command command, const char *prefix, bool wholeLine, const Reply (&replies)[N],
                         int passwordField = kNoPasswordField, Describes describes = Describes::No)
{
    return {command, prefix, wholeLine, replies, N, passwordField, describes};
}

inline constexpr CommandRow kCommands[] = {
    Row(Command::Ping, kPing, true, kPingReplies),
    Row(Command::Stop, kStop, true, kStopReplies).EndingAgent(),
    Row(Command::UnknownInfo, kInfoType, false, kUnknownInfoReplies).Echoing(),
    // "d Kestrid NAME ADDRESS USER [PASSWORD]"
    Row(Command::Discovery, kDiscover, false, kDiscoverReplies, kTargetPasswordField, Describes::WhenTaken)
        .NamingTarget(5),
    // "d InstallService NAME ADDRESS USER PASSWORD EXE SERVICE VERB COUNT [ARGS]"
    Row(Command::Install, kInstall, false, kInstallReplies, kTargetPasswordField, Describes::WhenRunReply)
        .NamingTarget(10),
    // "d RemoveService REBOOT SECONDS [MESSAGE]": field 2 asks for the reboot.
    Row(Command::Removal, kRemove, false, kRemoveReplies).OnDescribed(2),
    Row(Command::HostInfo, kHostInfo, false, kHostInfoReplies, kTargetPasswordField, Describes::WhenRunReply)
        .RefusalEnds("remove"),
    Row(Command::UnknownCommand, kCommandType, false, kUnknownCommandReplies).Echoing(),
    Row(Command::UnknownLine, "", false, kUnknownLineReplies).Echoing(),
};

// The row that takes `line` (as received: up to its first NUL byte, its
// line feed included).
constexpr const CommandRow &RowFor(std::string_view line)
{
    for (const CommandRow &row : kCommands) {
        const std::string_view prefix(row.prefix);
        if (row.wholeLine ? line == prefix : line.substr(0, prefix.size()) == prefix)
            return row;
    }
    return kCommands[std::size(kCommands) - 1];
}

constexpr const CommandRow &RowOf(Command command)
{
    for (const CommandRow &row : kCommands) {
        if (row.command == command)
            return row;
    }
    return kCommands[std::size(kCommands) - 1];
}

} // namespace Protocol
