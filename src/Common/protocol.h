// The agent's protocol: the lines the parent sends and the lines the agent
// answers with, written once for the agent and for its clients (the console).
// Every line ends with one line feed; the agent adds it to a reply that lacks
// it. A text that holds its line feed here has it in the trace too.
//
// Commands are told apart by prefix, in the order below; replies carry the
// exit code of the script run they report, or a fixed status. %1 stands for
// the exit code, the received line (line feed included) or a count.
#pragma once

#include <string_view>

namespace Protocol {

// Message types: the line's first two characters.
inline constexpr char kInfoType[] = "i ";
inline constexpr char kCommandType[] = "d ";

// Commands. Ping and stop are whole lines; the others are prefixes, and the
// last two have no trailing blank, so "d RemoveServiceNow" is a removal too.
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

} // namespace Protocol
