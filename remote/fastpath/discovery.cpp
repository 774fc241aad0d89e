// The scripts' compiled half, beside them (remote/README.md, "OS discovery"
// and "Settings"):
//
//   kestrid-discovery settings NAME       the transport's names and settings
//                                         checked (TARVO_HOST, TARVO_USER, the
//                                         KESTRID_ settings); prints them, a line
//                                         each, for transport.sh
//   kestrid-discovery seconds NAME SETTING DEFAULT
//                                         another setting of whole seconds
//   kestrid-discovery check NAME          the discovery's parameters checked
//                                         (TARVO_CMD, TARVO_RM_CMD, TARVO_FILE1..4,
//                                         the result directory); prints the
//                                         output directory, the limit, the result
//                                         file and the removal command, a line each
//   kestrid-discovery install NAME HOST TEMPORARY RESULT
//                                         the document check, then TEMPORARY
//                                         renamed to RESULT (RESULT "-": the
//                                         check only)
//   kestrid-discovery size NAME HOST FILE  fails as "document too large" (8)
//                                         when FILE passed the cap
//   kestrid-discovery run BASH SCRIPT ARG...
//                                         a discovery: a later run through the
//                                         agent's open master (the session opened
//                                         on the master's socket, OpenSSH's
//                                         multiplexing protocol), a first run
//                                         through the login that opens it, with
//                                         the same remote command and input as
//                                         the script's own path; anything it does
//                                         not take (a dead master, another
//                                         protocol version, a setting or
//                                         parameter it would refuse, a login that
//                                         did not get through, no kind marker)
//                                         executes BASH SCRIPT ARG... anew with
//                                         KESTRID_FULL_PATH=1: the full path,
//                                         with its codes and texts.
//
// The checks of the names, settings, parameters and document live here
// only; the scripts call the modes above. The helper never reads the
// password: quilm0.sh moves it into a pipe before it executes this program,
// which passes that pipe on, to sshpass for a login or to the script when it
// hands the run back.
#include "timeouts.h"

#include <algorithm>
#include <cerrno>
#include <csignal>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <ctime>
#include <fcntl.h>
#include <poll.h>
#include <spawn.h>
#include <string>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>
#include <vector>

namespace {

// Exit codes: remote/README.md holds the table (remote/transport.sh names them).
enum Exit {
    ExitOk = 0,
    ExitBadParameters = 2,
    ExitUnreachable = 3,
    ExitRemoteFailed = 7,
    ExitResultMissing = 8,
    ExitTimedOut = 9,
};

// The largest document taken back; beyond it the run ends with ExitResultMissing.
constexpr size_t documentMax = 64 * 1024;
// What of the target's standard error is kept (its last bytes) and relayed
// (transport.sh's TRANSPORT_CAPTURE_BYTES, _LINE_BYTES and _RELAY_BYTES).
constexpr size_t errorsMax = 64 * 1024;
constexpr size_t relayLineBytes = 512;
constexpr size_t relayBytes = 16384;
constexpr const char *resultName = "sorrelin.xml";
constexpr const char *factIndent = "     ";
// The facts bremmit_a writes, each at most once.
const char *const knownFacts[] = {"os_type",        "os_name",       "os_version",     "os_version_id", "os_id",
                                  "os_id_like",     "os_pretty_name", "kernel_release", "architecture",  "host_name",
                                  "boot_id",        "uptime_seconds", "cpu_count",      "memory_kib",    "systemd"};
const char *const documentEntities[] = {"&lt;", "&gt;", "&amp;", "&quot;", "&apos;", "&#9;", "&#xFFFD;"};
constexpr const char *kindMarker = "kestrid-linux-target";
constexpr const char *commandPrefix = "# kestrid-session-command: ";
constexpr const char *localNames[] = {"127.0.0.1", "::1", "localhost"};

// The multiplexing protocol (OpenSSH's PROTOCOL.mux).
constexpr uint32_t muxHello = 0x00000001;
constexpr uint32_t muxNewSession = 0x10000002;
constexpr uint32_t muxOk = 0x80000001;
constexpr uint32_t muxExitMessage = 0x80000004;
constexpr uint32_t muxSessionOpened = 0x80000006;
constexpr uint32_t muxVersion = 4;
constexpr uint32_t muxPacketMax = 256 * 1024;
// Bound of the master's greeting: local, no network.
constexpr long controlSeconds = 5;

std::string scriptName = "quilm0.sh";
std::string lastLine; // the last line this run wrote on standard error
volatile sig_atomic_t endingSignal = 0;
// The signal mask a wait opens: the signals that end the run are blocked
// but during ppoll and the lock's wait, so none comes between a check of
// endingSignal and the wait that would then miss it.
sigset_t waitMask;
sigset_t agentMask; // as the run began

std::string env(const char *name)
{
    const char *value = std::getenv(name);
    return value ? value : "";
}

bool envSet(const char *name) { return std::getenv(name) != nullptr; }

// ---- text from outside --------------------------------------------------------

// Without C0 controls but tab, DEL and C1 (U+0080..U+009F as UTF-8), by byte
// value, whatever the locale.
std::string withoutControls(const std::string &text)
{
    std::string out;
    out.reserve(text.size());
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if ((c < 0x20 && c != '\t') || c == 0x7f)
            continue;
        if (c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
            static_cast<unsigned char>(text[i + 1]) <= 0x9f) {
            ++i;
            continue;
        }
        out += text[i];
    }
    return out;
}

void writeAll(int fd, const std::string &text)
{
    size_t done = 0;
    while (done < text.size()) {
        const ssize_t n = ::write(fd, text.data() + done, text.size() - done);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return;
        done += static_cast<size_t>(n);
    }
}

// A line on standard error, remembered for the status record.
void say(const std::string &line)
{
    lastLine = line;
    writeAll(2, line + "\n");
}

// A refusal or failure of the run: its code and its whole line.
struct Failure {
    int code;
    std::string text;
};

[[noreturn]] void failWith(int code, const std::string &text) { throw Failure{code, scriptName + ": " + text}; }

// ---- the checks ------------------------------------------------------------

bool allOf(const std::string &text, const char *allowed)
{
    return text.find_first_not_of(allowed) == std::string::npos;
}

const char *const alnum = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789";

// ^[A-Za-z0-9_][A-Za-z0-9._-]*$
bool isPlainName(const std::string &name)
{
    static const std::string first = std::string(alnum) + "_";
    static const std::string rest = std::string(alnum) + "._-";
    return !name.empty() && first.find(name[0]) != std::string::npos && allOf(name, rest.c_str());
}

// ^[1-9][0-9]{0,DIGITS-1}$
bool isWhole(const std::string &text, size_t digits)
{
    return !text.empty() && text.size() <= digits && text[0] != '0' && allOf(text, "0123456789");
}

// The words of the first line of TEXT, split at blanks (as bash's `read -a`).
std::vector<std::string> words(const std::string &text)
{
    std::vector<std::string> out;
    const std::string line = text.substr(0, text.find('\n'));
    size_t at = 0;
    while ((at = line.find_first_not_of(" \t", at)) != std::string::npos) {
        const size_t end = line.find_first_of(" \t", at);
        out.push_back(line.substr(at, end == std::string::npos ? std::string::npos : end - at));
        at = end;
    }
    return out;
}

bool isDirectory(const std::string &path)
{
    struct stat st{};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

// What the parameters of a discovery name.
struct Parameters {
    std::string remoteDir, limit, program, remoteResult, resultFile;
    std::vector<std::string> removal;
};

// The user's own result directory (XDG), made with its parents and owner-only.
std::string defaultResultDir()
{
    const std::string data = env("XDG_DATA_HOME"), home = env("HOME");
    if (data.empty() && home.empty())
        failWith(ExitBadParameters, "no result directory: set KESTRID_RESULT_DIR or HOME");
    const std::string dir = (data.empty() ? home + "/.local/share" : data) + "/tarvo/results";
    if (isDirectory(dir))
        return dir;
    for (size_t at = dir.find('/', 1); at != std::string::npos; at = dir.find('/', at + 1))
        ::mkdir(dir.substr(0, at).c_str(), 0777);
    if (::mkdir(dir.c_str(), 0700) != 0 && !isDirectory(dir))
        failWith(ExitBadParameters, "cannot create the result directory " + dir);
    ::chmod(dir.c_str(), 0700);
    return dir;
}

Parameters checkParameters()
{
    Parameters p;
    const std::vector<std::string> command = words(env("TARVO_CMD"));
    if (command.size() != 3)
        failWith(ExitBadParameters, "TARVO_CMD must be \"PROGRAM LIMIT OUTDIR\"");
    p.remoteDir = command[2];
    p.limit = command[1];
    if (p.remoteDir.compare(0, 5, "/tmp/") != 0 || !isPlainName(p.remoteDir.substr(5)))
        failWith(ExitBadParameters, "the output directory must be a directory directly in /tmp");
    const std::string file1 = env("TARVO_FILE1");
    if (!isPlainName(file1))
        failWith(ExitBadParameters, "TARVO_FILE1 must be a plain file name");
    p.program = env("TARVO_FILE2");
    if (p.program != p.remoteDir + "/" + file1)
        failWith(ExitBadParameters, "TARVO_FILE2 must be TARVO_FILE1 in the output directory");
    if (command[0] != p.program)
        failWith(ExitBadParameters, "TARVO_CMD must run TARVO_FILE2");
    if (!isWhole(p.limit, 4))
        failWith(ExitBadParameters, "the time limit in TARVO_CMD must be whole seconds");
    p.remoteResult = env("TARVO_FILE3");
    if (p.remoteResult != p.remoteDir + "/" + resultName)
        failWith(ExitBadParameters, std::string("TARVO_FILE3 must be ") + resultName + " in the output directory");
    p.removal = words(env("TARVO_RM_CMD"));
    if (p.removal.empty() || p.removal[0] != "rm")
        failWith(ExitBadParameters, "TARVO_RM_CMD must be rm");
    for (size_t i = 1; i < p.removal.size(); ++i) {
        if (p.removal[i] != "-f")
            failWith(ExitBadParameters, "TARVO_RM_CMD may only add -f");
    }
    const std::string name = env("TARVO_FILE4");
    if (name.empty() || name[0] == '.' || name.find('/') != std::string::npos || name.find_first_of(" \t\n\v\f\r") != std::string::npos ||
        withoutControls(name) != name)
        failWith(ExitBadParameters, "TARVO_FILE4 must be a plain file name not beginning with \".\"");
    if (name.size() < 4 || name.compare(name.size() - 4, 4, ".xml") != 0)
        failWith(ExitBadParameters, "TARVO_FILE4 must end with .xml");
    std::string dir = env("KESTRID_RESULT_DIR");
    if (dir.empty())
        dir = defaultResultDir();
    if (!isDirectory(dir))
        failWith(ExitBadParameters, "the result directory " + dir + " does not exist");
    if (dir.find('\n') != std::string::npos)
        failWith(ExitBadParameters, "refused the result directory: its name holds a line end");
    p.resultFile = dir + "/" + name;
    return p;
}

// ---- the document --------------------------------------------------------------

// True when TEXT is well-formed UTF-8 (no overlong forms, no surrogates).
bool isUtf8(const std::string &text)
{
    size_t i = 0;
    while (i < text.size()) {
        const auto c = static_cast<unsigned char>(text[i]);
        size_t extra = 0;
        uint32_t code = 0;
        if (c < 0x80) {
            ++i;
            continue;
        } else if (c >= 0xc2 && c <= 0xdf) {
            extra = 1, code = c & 0x1f;
        } else if (c >= 0xe0 && c <= 0xef) {
            extra = 2, code = c & 0x0f;
        } else if (c >= 0xf0 && c <= 0xf4) {
            extra = 3, code = c & 0x07;
        } else {
            return false;
        }
        if (i + extra >= text.size())
            return false;
        for (size_t k = 1; k <= extra; ++k) {
            const auto next = static_cast<unsigned char>(text[i + k]);
            if ((next & 0xc0) != 0x80)
                return false;
            code = (code << 6) | (next & 0x3f);
        }
        if ((extra == 2 && (code < 0x800 || (code >= 0xd800 && code <= 0xdfff))) ||
            (extra == 3 && (code < 0x10000 || code > 0x10ffff)))
            return false;
        i += extra + 1;
    }
    return true;
}

// "     <NAME>VALUE</NAME>": NAME a known fact not seen yet, VALUE without
// markup or controls (C0, DEL, C1) but the entities bremmit_a writes.
bool isFactLine(const std::string &line, std::vector<std::string> &seen)
{
    const std::string indent = factIndent;
    if (line.compare(0, indent.size() + 1, indent + "<") != 0)
        return false;
    const size_t nameEnd = line.find('>', indent.size() + 1);
    if (nameEnd == std::string::npos)
        return false;
    const std::string name = line.substr(indent.size() + 1, nameEnd - indent.size() - 1);
    bool known = false;
    for (const char *fact : knownFacts)
        known = known || name == fact;
    if (!known)
        return false;
    for (const std::string &earlier : seen) {
        if (earlier == name)
            return false;
    }
    seen.push_back(name);
    const std::string close = "</" + name + ">";
    if (line.size() < nameEnd + 1 + close.size() || line.compare(line.size() - close.size(), close.size(), close) != 0)
        return false;
    const std::string value = line.substr(nameEnd + 1, line.size() - close.size() - nameEnd - 1);
    if (withoutControls(value) != value || value.find('\t') != std::string::npos)
        return false;
    for (size_t i = 0; i < value.size(); ++i) {
        if (value[i] == '<' || value[i] == '>')
            return false;
        if (value[i] != '&')
            continue;
        bool entity = false;
        for (const char *known : documentEntities) {
            if (value.compare(i, std::strlen(known), known) == 0) {
                i += std::strlen(known) - 1;
                entity = true;
                break;
            }
        }
        if (!entity)
            return false;
    }
    return true;
}

// Only the document bremmit_a writes is installed: "<host>", one line per
// known fact with its escaped value, "</host>", and nothing after it.
void checkDocument(const std::string &document, const std::string &host, bool over)
{
    if (over)
        failWith(ExitResultMissing, "document too large: more than " + std::to_string(documentMax) +
                                         " bytes came back from " + host + "; not installed");
    if (document.empty())
        failWith(ExitResultMissing, "no document came back from " + host);
    const std::string bad = "the document from " + host + " is not well-formed; not installed";
    if (document.find('\0') != std::string::npos || !isUtf8(document) || document.back() != '\n')
        failWith(ExitResultMissing, bad);
    std::vector<std::string> lines;
    for (size_t at = 0; at < document.size();) {
        const size_t end = document.find('\n', at);
        lines.push_back(document.substr(at, end - at));
        at = end + 1;
    }
    std::vector<std::string> seen;
    if (lines.size() < 2 || lines.front() != "<host>" || lines.back() != "</host>")
        failWith(ExitResultMissing, bad);
    for (size_t i = 1; i + 1 < lines.size(); ++i) {
        if (!isFactLine(lines[i], seen))
            failWith(ExitResultMissing, bad);
    }
}

// Reads FILE, at most documentMax bytes and whether there were more.
bool readCapped(const std::string &path, std::string &text, bool &over)
{
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NOFOLLOW);
    if (fd < 0)
        return false;
    char buffer[16384];
    over = false;
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            break;
        text.append(buffer, static_cast<size_t>(n));
        if (text.size() > documentMax) {
            over = true;
            break;
        }
    }
    ::close(fd);
    return true;
}

void installResult(const std::string &temporary, const std::string &result)
{
    if (::rename(temporary.c_str(), result.c_str()) != 0)
        failWith(ExitResultMissing, "cannot install the result as " + result + " (a directory stands there?)");
}

// ---- the status record ---------------------------------------------------------

std::string epochRealTime()
{
    struct timeval now{};
    ::gettimeofday(&now, nullptr);
    char text[64];
    std::snprintf(text, sizeof text, "%lld.%06ld", static_cast<long long>(now.tv_sec), static_cast<long>(now.tv_usec));
    return text;
}

// A record's value: without controls, tab included (as status_record_clean).
std::string recordValue(const std::string &text)
{
    std::string value = withoutControls(text);
    value.erase(std::remove(value.begin(), value.end(), '\t'), value.end());
    return value;
}

// As remote/status_record.sh writes it: whole or not at all.
void writeStatusRecord(int code, const std::string &port)
{
    const std::string dir = env("KESTRID_STATUS_DIR");
    if (dir.empty() || !isDirectory(dir))
        return;
    std::string ended = epochRealTime();
    std::string stamp = ended;
    stamp.erase(stamp.find('.'), 1);
    const std::string name = stamp + "000-" + std::to_string(::getpid());
    const std::string temporary = dir + "/." + name + ".tmp";
    const std::string record = "target=" + recordValue(env("TARVO_USER")) + "@" + recordValue(env("TARVO_HOST")) + ":" + port +
                               "\nstep=discovery\ncode=" + std::to_string(code) +
                               "\nreason=" + (code == 0 ? std::string() : recordValue(lastLine)) + "\nended=" + ended + "\n";
    const int fd = ::open(temporary.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        return;
    writeAll(fd, record);
    ::close(fd);
    if (::rename(temporary.c_str(), (dir + "/" + name + ".status").c_str()) != 0)
        ::unlink(temporary.c_str());
}

// ---- the transport's names and settings: their one check --------------------------
// Both scripts' transport_begin asks for them (`settings NAME`) and the fast
// path reads them here: the rules and their texts live only here.

struct TransportSettings {
    long connectTimeout = kDefaultConnectTimeoutS, commandTimeout = kDefaultCommandTimeoutS,
         lockWait = kDefaultLockWaitS;
    std::string stateDir, knownHosts, hostKeyChecking, sshLogLevel, masterPersist;
    std::vector<std::string> readKnownHosts;
};

bool holdsControlOrBlank(const std::string &text)
{
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7f;
    });
}

// A host or user name is a value, never an option or several words, and
// holds nothing a shell would read (ssh hands %h and %r to the shell of a
// user's Match exec or ProxyCommand).
void checkName(const std::string &what, const std::string &value)
{
    if (!value.empty() && value[0] == '-')
        failWith(ExitBadParameters, "refused " + what + " name beginning with \"-\"");
    if (holdsControlOrBlank(value))
        failWith(ExitBadParameters, "refused " + what + " name holding blanks or control characters");
    const std::string hostChars = std::string(alnum) + "._:%-";
    if (what == "host" && !value.empty() && (!allOf(value, hostChars.c_str()) || value.find_first_of(alnum) == std::string::npos))
        failWith(ExitBadParameters, "refused host name: only letters, digits and . _ : % - are allowed");
    const std::string userChars = std::string(alnum) + "._@-";
    if (what == "user" && !allOf(value, userChars.c_str()))
        failWith(ExitBadParameters, "refused user name: only letters, digits and . _ @ - are allowed");
}

// The setting NAME: whole seconds, 1 to 86400; FALLBACK when unset or empty.
long secondsSetting(const std::string &name, long fallback)
{
    const std::string text = env(name.c_str());
    if (text.empty())
        return fallback;
    if (!isWhole(text, 5) || std::stol(text) > 86400)
        failWith(ExitBadParameters, name + " must be whole seconds between 1 and 86400");
    return std::stol(text);
}

// A path handed on a line of its own.
std::string pathSetting(const std::string &path, const std::string &what)
{
    if (path.find('\n') != std::string::npos)
        failWith(ExitBadParameters, "refused the " + what + ": its name holds a line end");
    return path;
}

// TARVO_HOST and TARVO_USER, then the KESTRID_ settings of the transport
// (remote/README.md, "Settings"), in the order the scripts always read them.
TransportSettings transportSettings()
{
    TransportSettings t;
    const std::string host = env("TARVO_HOST");
    checkName("host", host);
    if (host.empty())
        failWith(ExitBadParameters, "no target host given (TARVO_HOST)");
    checkName("user", env("TARVO_USER"));
    t.connectTimeout = secondsSetting("KESTRID_CONNECT_TIMEOUT", kDefaultConnectTimeoutS);
    t.commandTimeout = secondsSetting("KESTRID_COMMAND_TIMEOUT", kDefaultCommandTimeoutS);
    if (!env("KESTRID_STATE_DIR").empty())
        t.stateDir = env("KESTRID_STATE_DIR");
    else if (!env("XDG_STATE_HOME").empty())
        t.stateDir = env("XDG_STATE_HOME") + "/tarvo";
    else if (!env("HOME").empty())
        t.stateDir = env("HOME") + "/.local/state/tarvo";
    else
        failWith(ExitBadParameters, "no state directory: set KESTRID_STATE_DIR or HOME");
    pathSetting(t.stateDir, "state directory");
    t.knownHosts = pathSetting(env("KESTRID_KNOWN_HOSTS").empty() ? t.stateDir + "/known_hosts" : env("KESTRID_KNOWN_HOSTS"),
                               "known-hosts file");
    // Blank-separated files that ssh reads but never writes (given to it as
    // global ones), such as ~/.ssh/known_hosts.
    for (const std::string &file : words(env("KESTRID_READ_KNOWN_HOSTS"))) {
        if (file.find_first_of("\"'%") != std::string::npos || holdsControlOrBlank(file))
            failWith(ExitBadParameters, "KESTRID_READ_KNOWN_HOSTS: refused a file name holding quotes, % or control characters");
        if (file[0] != '/' && file.compare(0, 2, "~/") != 0)
            failWith(ExitBadParameters, "KESTRID_READ_KNOWN_HOSTS: " + file + " is not an absolute path");
        t.readKnownHosts.push_back(file);
    }
    t.lockWait = secondsSetting("KESTRID_LOCK_WAIT", kDefaultLockWaitS);
    const std::string strict = env("KESTRID_STRICT_HOST_KEYS");
    if (strict == "yes")
        t.hostKeyChecking = "yes";
    else if (strict.empty() || strict == "no")
        t.hostKeyChecking = "accept-new";
    else
        failWith(ExitBadParameters, "KESTRID_STRICT_HOST_KEYS must be yes or no");
    // DEBUG1 is ssh -v: its messages join the run's output, in the trace.
    t.sshLogLevel = env("KESTRID_SSH_LOG_LEVEL").empty() ? "INFO" : env("KESTRID_SSH_LOG_LEVEL");
    if (t.sshLogLevel != "INFO" && t.sshLogLevel != "DEBUG1")
        failWith(ExitBadParameters, "KESTRID_SSH_LOG_LEVEL must be INFO or DEBUG1");
    // Minutes a master may stay unused; by default as long as the agent lives.
    const std::string idle = env("KESTRID_CONNECTION_IDLE");
    if (idle.empty() || idle == "agent")
        t.masterPersist = "yes";
    else if (isWhole(idle, 4))
        t.masterPersist = idle + "m";
    else
        failWith(ExitBadParameters, "KESTRID_CONNECTION_IDLE must be \"agent\" or whole minutes (1 to 9999)");
    return t;
}

// For transport_read_settings: a value a line, the files to read last.
int settingsMode()
{
    const TransportSettings t = transportSettings();
    std::string files;
    for (const std::string &file : t.readKnownHosts)
        files += (files.empty() ? "" : " ") + file;
    writeAll(1, std::to_string(t.connectTimeout) + "\n" + std::to_string(t.commandTimeout) + "\n" +
                    std::to_string(t.lockWait) + "\n" + t.stateDir + "\n" + t.knownHosts + "\n" + t.hostKeyChecking + "\n" +
                    t.sshLogLevel + "\n" + t.masterPersist + "\n" + files + "\n");
    return ExitOk;
}

// Another script's own setting of whole seconds (seconds NAME SETTING DEFAULT).
int secondsMode(const std::string &name, const std::string &fallback)
{
    if (!isWhole(fallback, 5))
        failWith(ExitBadParameters, "no default for " + name);
    writeAll(1, std::to_string(secondsSetting(name, std::stol(fallback))) + "\n");
    return ExitOk;
}

// ---- the settings the fast path takes ---------------------------------------------

// Any of these not as the fast path expects hands the run back (the script
// has the texts); it takes only what the script would take too.
struct Settings {
    TransportSettings transport;
    std::string host, user, stateDir, agentDir, socket, port;
    std::string agentPid, agentStart; // the agent's, for its connection watcher
    bool throughMaster = true;        // the master's socket stands: a later run
    bool agentDirMissing = false;     // no run of this agent made its directory yet
    long connectTimeout = kDefaultConnectTimeoutS, commandTimeout = kDefaultCommandTimeoutS, lockWait = 900;
};

struct HandBack {};

// A directory of this user, no link, that no one else may write to.
bool ownDirectory(const std::string &path)
{
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 022) == 0;
}

// Makes DIR owner-only where nothing stands (with its missing parents when
// PARENTS); what stands there is the checks' to judge.
void makeMissing(const std::string &dir, bool parents)
{
    struct stat st{};
    if (::lstat(dir.c_str(), &st) == 0 || errno != ENOENT)
        return;
    if (parents) {
        for (size_t slash = dir.find('/', 1); slash != std::string::npos; slash = dir.find('/', slash + 1))
            ::mkdir(dir.substr(0, slash).c_str(), 0700);
    }
    ::mkdir(dir.c_str(), 0700);
}

// The socket's name for user@host and the configuration: FNV-1a, 64 bits,
// as transport_control_path computes it.
std::string controlName(const std::string &text)
{
    uint64_t hash = 0xcbf29ce484222325ULL;
    for (const char c : text) {
        hash ^= static_cast<unsigned char>(c);
        hash *= 1099511628211ULL;
    }
    char name[17];
    std::snprintf(name, sizeof name, "%016llx", static_cast<unsigned long long>(hash));
    return name;
}

std::string lower(std::string text)
{
    for (char &c : text) {
        if (c >= 'A' && c <= 'Z')
            c = static_cast<char>(c - 'A' + 'a');
    }
    return text;
}

// The agent's start time (field 22 of /proc/PPID/stat).
std::string agentStart(pid_t agent)
{
    std::string stat;
    bool over = false;
    if (!readCapped("/proc/" + std::to_string(agent) + "/stat", stat, over) || over)
        return {};
    const size_t close = stat.rfind(") ");
    if (close == std::string::npos)
        return {};
    const std::vector<std::string> fields = words(stat.substr(close + 2));
    return fields.size() > 19 ? fields[19] : std::string();
}

Settings fastSettings()
{
    Settings s;
    s.host = env("TARVO_HOST");
    s.user = env("TARVO_USER");
    for (const char *name : localNames) {
        if (lower(s.host) == name)
            throw HandBack{};
    }
    // A refusal is the script's to say (with its status record): hand back.
    try {
        s.transport = transportSettings();
    } catch (const Failure &) {
        throw HandBack{};
    }
    s.connectTimeout = s.transport.connectTimeout;
    s.commandTimeout = s.transport.commandTimeout;
    s.lockWait = s.transport.lockWait;
    s.stateDir = s.transport.stateDir;
    const pid_t agent = ::getppid();
    const std::string start = agentStart(agent);
    if (start.empty())
        throw HandBack{};
    const std::string own = std::to_string(agent) + "." + start;
    std::string base = s.stateDir + "/run";
    const std::string runtime = env("XDG_RUNTIME_DIR");
    struct stat st{};
    if (!runtime.empty() && ::lstat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (ownDirectory(runtime + "/kestrid/" + own) || (st.st_mode & 022) == 0))
        base = runtime + "/kestrid";
    // The first run of the suite makes its state directories, owner-only,
    // as transport_prepare_state_dir and transport_agent_dir do.
    makeMissing(s.stateDir, true);
    makeMissing(s.stateDir + "/locks", false);
    makeMissing(base, false);
    s.agentDir = base + "/" + own;
    s.agentPid = std::to_string(agent);
    s.agentStart = start;
    s.agentDirMissing = ::lstat(s.agentDir.c_str(), &st) != 0 && errno == ENOENT;
    for (const std::string &dir : {s.stateDir, s.stateDir + "/locks", base, s.agentDir}) {
        if (!(dir == s.agentDir && s.agentDirMissing) && !ownDirectory(dir))
            throw HandBack{};
    }
    s.socket = s.agentDir + "/" + controlName(s.user + "@" + lower(s.host) + " " + env("KESTRID_SSH_CONFIG"));
    s.port = "22";
    if (s.agentDirMissing || (::lstat(s.socket.c_str(), &st) != 0 && errno == ENOENT)) {
        s.throughMaster = false; // a first run: the login opens the master (loginSettings)
        return s;
    }
    if (::lstat(s.socket.c_str(), &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_uid != ::geteuid())
        throw HandBack{};
    if (envSet("KESTRID_STATUS_DIR") && env("KESTRID_SSH_CONFIG") != "/dev/null") {
        // The port kept beside the master (transport_port); without it the script finds it.
        std::string kept;
        bool over = false;
        if (!readCapped(s.socket + ".port", kept, over) || over || kept.empty() || kept.back() != '\n')
            throw HandBack{};
        kept.pop_back();
        if (kept.empty() || !allOf(kept, "0123456789"))
            throw HandBack{};
        s.port = kept;
    }
    return s;
}

// ---- the session's input ---------------------------------------------------------

std::string shQuote(const std::string &word)
{
    std::string quoted = "'";
    for (const char c : word) {
        if (c == '\'')
            quoted += "'\\''";
        else
            quoted += c;
    }
    return quoted + "'";
}

// The remote command (the session program's first line) and the session's
// input, built as quilm0.sh's discovery_input builds it.
bool sessionInput(const std::string &scriptDir, const Parameters &p, long lockWait, std::string &command, std::string &input)
{
    std::string program, bremmit;
    bool over = false, overToo = false;
    if (!readCapped(scriptDir + "/target/discovery.sh", program, over) || !readCapped(scriptDir + "/bremmit_a", bremmit, overToo) ||
        over || overToo)
        return false;
    const size_t end = program.find('\n');
    const std::string first = program.substr(0, end);
    if (first.compare(0, std::strlen(commandPrefix), commandPrefix) != 0)
        return false;
    command = first.substr(std::strlen(commandPrefix));
    std::string arguments = "set --";
    for (const std::string &word : {p.remoteDir, p.program, p.remoteResult, p.limit, std::to_string(lockWait)})
        arguments += " " + shQuote(word);
    for (const std::string &word : p.removal)
        arguments += " " + shQuote(word);
    input = "{\n" + arguments + "\nbremmit_a=" + shQuote(bremmit) + "\n" + program + "}\n";
    return true;
}

// ---- the session on the master's socket ---------------------------------------------

void putUint32(std::string &out, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((value >> shift) & 0xff);
}

void putString(std::string &out, const std::string &text)
{
    putUint32(out, static_cast<uint32_t>(text.size()));
    out += text;
}

uint32_t getUint32(const std::string &in, size_t at)
{
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i)
        value = (value << 8) | static_cast<unsigned char>(in[at + i]);
    return value;
}


int64_t msLeft(const struct timespec &deadline)
{
    struct timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return (deadline.tv_sec - now.tv_sec) * 1000 + (deadline.tv_nsec - now.tv_nsec) / 1000000;
}

struct timespec after(long seconds)
{
    struct timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += seconds;
    return t;
}

// poll for MS milliseconds with the signals that end the run let through.
int waitFor(struct pollfd *fds, nfds_t count, int64_t ms)
{
    const struct timespec timeout{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
    return ::ppoll(fds, count, &timeout, &waitMask);
}

// Reads exactly COUNT bytes, polling until DEADLINE; false on EOF, error,
// time out or a signal that ends the run.
bool readExactly(int fd, char *into, size_t count, const struct timespec &deadline)
{
    size_t done = 0;
    while (done < count) {
        if (endingSignal)
            return false;
        const int64_t left = msLeft(deadline);
        if (left <= 0)
            return false;
        struct pollfd p{fd, POLLIN, 0};
        const int ready = waitFor(&p, 1, left);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        const ssize_t n = ::read(fd, into + done, count - done);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// One whole packet (its body) from the master by DEADLINE, or false.
bool readPacket(int fd, std::string &packet, const struct timespec &deadline)
{
    char head[4];
    if (!readExactly(fd, head, 4, deadline))
        return false;
    const uint32_t length = getUint32(std::string(head, 4), 0);
    if (length < 4 || length > muxPacketMax)
        return false;
    packet.assign(length, '\0');
    return readExactly(fd, &packet[0], length, deadline);
}

bool sendPacket(int fd, const std::string &body)
{
    std::string packet;
    putUint32(packet, static_cast<uint32_t>(body.size()));
    packet += body;
    size_t done = 0;
    while (done < packet.size()) {
        const ssize_t n = ::send(fd, packet.data() + done, packet.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// One descriptor over the socket (SCM_RIGHTS), with one byte of data.
bool sendDescriptor(int socket, int fd)
{
    char byte = 0;
    struct iovec io{&byte, 1};
    union {
        char buffer[CMSG_SPACE(sizeof(int))];
        struct cmsghdr align;
    } control{};
    struct msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control.buffer;
    message.msg_controllen = sizeof control.buffer;
    struct cmsghdr *header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
    for (;;) {
        const ssize_t n = ::sendmsg(socket, &message, MSG_NOSIGNAL);
        if (n == 1)
            return true;
        if (n < 0 && errno == EINTR)
            continue;
        return false;
    }
}

// What a session came to.
struct Session {
    bool exited = false;     // the master sent the exit status
    uint32_t status = 0;
    bool timedOut = false;
    bool documentOver = false;
    std::string document, errors;
};

// Connects and greets the master; -1 (hand back) for a socket no one
// answers or a protocol version this program does not know.
int openMaster(const std::string &path, const struct timespec &deadline)
{
    struct sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    std::string packet;
    std::string hello;
    putUint32(hello, muxHello);
    putUint32(hello, muxVersion);
    if (::connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0 ||
        !readPacket(fd, packet, deadline) || packet.size() < 8 || getUint32(packet, 0) != muxHello ||
        getUint32(packet, 4) != muxVersion || !sendPacket(fd, hello)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads what is there of FD into TEXT up to LIMIT (more sets OVER); false at EOF.
bool drain(int fd, std::string &text, size_t limit, bool &over)
{
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno == EAGAIN;
        if (n == 0)
            return false;
        const size_t room = text.size() < limit ? limit - text.size() : 0;
        text.append(buffer, std::min(room, static_cast<size_t>(n)));
        if (static_cast<size_t>(n) > room)
            over = true;
    }
}

// Reads what is there of FD into TEXT, keeping its last LIMIT bytes (as
// tail -c); false at EOF.
bool drainTail(int fd, std::string &text, size_t limit)
{
    bool over = false;
    std::string more;
    const bool open = drain(fd, more, SIZE_MAX, over);
    text += more;
    if (text.size() > limit)
        text.erase(0, text.size() - limit);
    return open;
}

// A session's three streams, this end of each: its input (written on
// until all of INPUT is), its output and its standard error.
struct Streams {
    int in = -1, out = -1, err = -1;
    size_t written = 0;
    bool reading() const { return out >= 0 || err >= 0; }
};

void closeStream(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Moves what poll found ready (FDS: in, out, err): the input written on, the
// document and the target's standard error read under their caps. False
// once the document passed its cap: no more is taken.
bool pump(Streams &streams, const struct pollfd *fds, const std::string &input, Session &session)
{
    if (streams.in >= 0 && fds[0].revents) {
        const ssize_t n = ::write(streams.in, input.data() + streams.written, input.size() - streams.written);
        if (n > 0)
            streams.written += static_cast<size_t>(n);
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || streams.written == input.size())
            closeStream(streams.in);
    }
    if (streams.out >= 0 && fds[1].revents && !drain(streams.out, session.document, documentMax, session.documentOver))
        closeStream(streams.out);
    if (session.documentOver)
        return false;
    if (streams.err >= 0 && fds[2].revents && !drainTail(streams.err, session.errors, errorsMax))
        closeStream(streams.err);
    return true;
}

void closeStreams(Streams &streams)
{
    closeStream(streams.in);
    closeStream(streams.out);
    closeStream(streams.err);
}

// The session: opened on MASTER (-1: hand back), its standard input
// INPUT, its output and error read back under their caps, all of it by
// DEADLINE. False: the master refused or went before the session began.
bool runSession(int master, const std::string &command, const std::string &input, const struct timespec &deadline,
                Session &session)
{
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        return false;
    std::string request;
    putUint32(request, muxNewSession);
    putUint32(request, 1);
    putString(request, "");
    // No tty, X11, agent, subsystem: four flags, each a uint32 on the wire
    // (PROTOCOL.mux calls them bool; OpenSSH's master reads four bytes each).
    for (int flag = 0; flag < 4; ++flag)
        putUint32(request, 0);
    putUint32(request, 0xffffffff);
    putString(request, env("TERM"));
    putString(request, command);
    const bool sent = sendPacket(master, request) && sendDescriptor(master, in[0]) && sendDescriptor(master, out[1]) &&
                      sendDescriptor(master, err[1]);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    std::string packet;
    bool opened = false;
    while (sent && !opened && readPacket(master, packet, deadline)) {
        const uint32_t type = getUint32(packet, 0);
        if (type == muxSessionOpened && packet.size() >= 12 && getUint32(packet, 4) == 1)
            opened = true;
        else if (type != muxOk)
            break; // muxPermissionDenied, muxFailure or anything else: not taken
    }
    if (!opened) {
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        return false;
    }
    setNonBlocking(in[1]);
    setNonBlocking(out[0]);
    setNonBlocking(err[0]);
    setNonBlocking(master);
    Streams streams;
    streams.in = in[1];
    streams.out = out[0];
    streams.err = err[0];
    int masterFd = master;
    std::string fromMaster;
    while ((streams.reading() || masterFd >= 0) && !(session.exited && !streams.reading())) {
        if (endingSignal)
            break;
        const int64_t left = msLeft(deadline);
        if (left <= 0) {
            session.timedOut = true;
            break;
        }
        struct pollfd fds[4] = {{streams.in, POLLOUT, 0}, {streams.out, POLLIN, 0}, {streams.err, POLLIN, 0}, {masterFd, POLLIN, 0}};
        const int ready = waitFor(fds, 4, left);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            break;
        if (!pump(streams, fds, input, session))
            break; // no more is taken: the session is closed with the master's socket
        if (masterFd >= 0 && fds[3].revents) {
            bool ignored = false;
            const bool open = drain(masterFd, fromMaster, muxPacketMax, ignored);
            while (fromMaster.size() >= 8) {
                const uint32_t length = getUint32(fromMaster, 0);
                if (fromMaster.size() < 4 + static_cast<size_t>(length))
                    break;
                const std::string body = fromMaster.substr(4, length);
                fromMaster.erase(0, 4 + length);
                if (body.size() >= 12 && getUint32(body, 0) == muxExitMessage) {
                    session.exited = true;
                    session.status = getUint32(body, 8);
                }
            }
            if (!open) {
                ::close(masterFd);
                masterFd = -1;
                if (!session.exited)
                    break; // the master went during the session
            }
        }
    }
    closeStreams(streams);
    if (masterFd >= 0)
        ::close(masterFd);
    return true;
}

// ---- the fast path -------------------------------------------------------------

void onSignal(int number)
{
    if (!endingSignal)
        endingSignal = number;
}

void catchSignals()
{
    struct sigaction action{};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: a wait (flock, poll) ends with EINTR
    for (const int number : {SIGTERM, SIGINT, SIGHUP})
        ::sigaction(number, &action, nullptr);
    // The end of the lock's wait: it only interrupts flock.
    action.sa_handler = [](int) {};
    ::sigaction(SIGALRM, &action, nullptr);
    sigset_t ending;
    sigemptyset(&ending);
    for (const int number : {SIGTERM, SIGINT, SIGHUP})
        sigaddset(&ending, number);
    ::sigprocmask(SIG_BLOCK, &ending, &agentMask);
    waitMask = agentMask;
    for (const int number : {SIGTERM, SIGINT, SIGHUP})
        sigdelset(&waitMask, number);
}

[[noreturn]] void endedBySignal()
{
    const int number = endingSignal;
    const char *name = number == SIGINT ? "INT" : number == SIGHUP ? "HUP" : "TERM";
    failWith(128 + number, std::string("ended by SIG") + name);
}

// The local lock of the target (flock(2)), waited for as long as KESTRID_LOCK_WAIT.
int takeLock(const Settings &s)
{
    const std::string path = s.stateDir + "/locks/" + lower(s.host) + ".lock";
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        throw HandBack{};
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
        return fd;
    struct itimerval timer{};
    timer.it_value.tv_sec = s.lockWait;
    ::setitimer(ITIMER_REAL, &timer, nullptr);
    int status = -1;
    sigset_t blocked;
    ::sigprocmask(SIG_SETMASK, &waitMask, &blocked);
    while (!endingSignal && (status = ::flock(fd, LOCK_EX)) != 0 && errno == EINTR && !endingSignal) {
        struct itimerval left{};
        ::getitimer(ITIMER_REAL, &left);
        if (left.it_value.tv_sec == 0 && left.it_value.tv_usec == 0)
            break;
    }
    ::sigprocmask(SIG_SETMASK, &blocked, nullptr);
    timer = {};
    ::setitimer(ITIMER_REAL, &timer, nullptr);
    if (endingSignal)
        endedBySignal();
    if (status != 0)
        failWith(ExitTimedOut, "target busy: another run against " + s.host + " did not end within " +
                                   std::to_string(s.lockWait) + " s (KESTRID_LOCK_WAIT)");
    return fd;
}

// As transport_escape: each control byte but tab as \xNN, and C1 (0xC2
// 0x80-0x9F) as \xc2\xNN, by byte value.
std::string escaped(const std::string &text)
{
    static const char digits[] = "0123456789abcdef";
    std::string out;
    for (size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        const bool c1 = c == 0xc2 && i + 1 < text.size() && static_cast<unsigned char>(text[i + 1]) >= 0x80 &&
                        static_cast<unsigned char>(text[i + 1]) <= 0x9f;
        if ((c < 0x20 && c != '\t') || c == 0x7f) {
            out += "\\x";
            out += digits[c >> 4];
            out += digits[c & 15];
        } else if (c1) {
            const auto next = static_cast<unsigned char>(text[++i]);
            out += "\\xc2\\x";
            out += digits[next >> 4];
            out += digits[next & 15];
        } else {
            out += text[i];
        }
    }
    return out;
}

// The lines of the target's standard error: true when the kind marker is
// among them, and then the others relayed as transport_relay relays them:
// escaped, each cut at relayLineBytes, at most relayBytes of them a run,
// then a line that says what was left out.
bool relayErrors(const std::string &errors, const std::string &host)
{
    bool marker = false;
    std::vector<std::string> lines;
    for (size_t at = 0; at < errors.size();) {
        size_t end = errors.find('\n', at);
        if (end == std::string::npos)
            end = errors.size();
        std::string line = errors.substr(at, end - at);
        if (line == kindMarker)
            marker = true;
        else
            lines.push_back(line);
        at = end + 1;
    }
    if (!marker)
        return false;
    size_t used = 0;
    for (std::string &line : lines) {
        if (used >= relayBytes) {
            say(scriptName + ": more of what " + host + " sent is not shown (at most " + std::to_string(relayBytes) +
                " bytes of it a run)");
            break;
        }
        if (!line.empty() && line.back() == '\r')
            line.pop_back();
        line = escaped(line);
        if (line.size() > relayLineBytes)
            line = line.substr(0, relayLineBytes) + " [line cut]";
        used += line.size() + 1;
        say(line);
    }
    return true;
}

// A private new file PREFIX.NNNN beside the result (O_EXCL).
std::string newPrivateFile(const std::string &prefix, int &fd)
{
    for (int attempt = 0; attempt < 8; ++attempt) {
        struct timespec now{};
        ::clock_gettime(CLOCK_REALTIME, &now);
        const std::string name = prefix + "." + std::to_string(::getpid()) + std::to_string(now.tv_nsec % 100000) +
                                 std::to_string(attempt);
        fd = ::open(name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0)
            return name;
    }
    return {};
}

std::string temporaryFile; // removed on every way out
std::string recordPort = "22"; // the status record's port, once the settings are read

// ---- a first run: the login that opens the agent's master ------------------------

// The login's own: ssh's arguments as transport_build_ssh_options and
// transport_login give them, where ssh writes its own messages (-E) and
// where the target's standard error is kept for the script's verdict.
struct Login {
    std::vector<std::string> arguments;
    std::string log, errors;
};

// A program of PATH started with /dev/null for input and its output into a
// pipe; its output (at most LIMIT bytes) once it has ended, or false.
bool outputOf(const std::vector<std::string> &arguments, size_t limit, std::string &output)
{
    int out[2];
    if (::pipe2(out, O_CLOEXEC) != 0)
        return false;
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    std::vector<char *> argv;
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    pid_t child = -1;
    const int spawned = ::posix_spawnp(&child, argv[0], &actions, nullptr, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    ::close(out[1]);
    bool over = false;
    if (spawned == 0) {
        char buffer[4096];
        ssize_t n;
        while ((n = ::read(out[0], buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
            if (n > 0 && output.size() < limit)
                output.append(buffer, std::min(static_cast<size_t>(n), limit - output.size()));
            over = over || (n > 0 && output.size() >= limit);
        }
    }
    ::close(out[0]);
    int status = 0;
    while (spawned == 0 && ::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return spawned == 0 && !over;
}

// The port ssh would use for the target (22 without a configuration), as
// transport_resolve asks it (ssh -G, nothing sent); a jump host there is
// the script's to take.
std::string resolvedPort(const std::string &host)
{
    const std::string config = env("KESTRID_SSH_CONFIG");
    if (config == "/dev/null")
        return "22";
    std::vector<std::string> arguments = {"ssh"};
    if (!config.empty())
        arguments.insert(arguments.end(), {"-F", config});
    arguments.insert(arguments.end(), {"-G", "--", host});
    std::string answer;
    if (!outputOf(arguments, 256 * 1024, answer))
        throw HandBack{};
    std::string port = "22";
    for (size_t at = 0; at < answer.size();) {
        size_t end = answer.find('\n', at);
        if (end == std::string::npos)
            end = answer.size();
        const std::vector<std::string> fields = words(answer.substr(at, end - at));
        if (fields.size() == 2 && fields[0] == "port" && allOf(fields[1], "0123456789"))
            port = fields[1];
        if (fields.size() >= 2 && fields[0] == "proxyjump" && fields[1] != "none")
            throw HandBack{};
        at = end + 1;
    }
    return port;
}

// The login takes what the script's login would take by default; ssh's
// debug log, known-hosts files to read besides the suite's own, a channel
// for sudo's password or a local target are the script's (hand back).
Login loginSettings(const Settings &s)
{
    const TransportSettings &t = s.transport;
    if (t.sshLogLevel != "INFO" || !t.readKnownHosts.empty() || envSet("KESTRID_BECOME_FD"))
        throw HandBack{};
    const std::string config = env("KESTRID_SSH_CONFIG");
    const std::string &known = t.knownHosts;
    Login login;
    login.log = s.socket + ".log";
    login.errors = s.socket + ".err";
    std::vector<std::string> &a = login.arguments;
    const std::string passwordFd = env("KESTRID_PASSWORD_FD");
    if (!passwordFd.empty()) {
        if (!allOf(passwordFd, "0123456789") || passwordFd.size() > 5)
            throw HandBack{};
        a.insert(a.end(), {"sshpass", "-d", passwordFd});
    }
    a.insert(a.end(), {"ssh", "-E", login.log});
    if (!config.empty())
        a.insert(a.end(), {"-F", config});
    a.insert(a.end(), {"-T", "-o", "UserKnownHostsFile=" + known, "-o", "GlobalKnownHostsFile=/dev/null", "-o",
                       "StrictHostKeyChecking=" + t.hostKeyChecking,
                       "-o", "UpdateHostKeys=no", "-o", "CheckHostIP=no", "-o", "ConnectTimeout=" + std::to_string(s.connectTimeout),
                       "-o", "ServerAliveInterval=" + std::to_string((s.connectTimeout + 1) / 2), "-o", "ServerAliveCountMax=2",
                       "-o", "LogLevel=INFO", "-o", "ForwardAgent=no", "-o", "ForwardX11=no", "-o", "ClearAllForwardings=yes",
                       "-o", "PermitLocalCommand=no"});
    if (!s.user.empty())
        a.insert(a.end(), {"-l", s.user});
    a.insert(a.end(), {"-o", "ControlPath=" + s.socket, "-o", "ControlMaster=auto", "-o",
                       "ControlPersist=" + t.masterPersist});
    if (!passwordFd.empty())
        a.insert(a.end(), {"-o", "BatchMode=no", "-o", "PubkeyAuthentication=no", "-o", "NumberOfPasswordPrompts=1", "-o",
                           "PreferredAuthentications=password,keyboard-interactive"});
    else
        a.insert(a.end(), {"-o", "BatchMode=yes"});
    return login;
}

// The agent's directory of masters, made by the first run of the agent,
// which starts its watcher (connection_watch.sh closes the masters and
// removes the directory once the agent is gone), as transport_agent_dir
// does; the state directories it lies in are made owner-only then.
void makeAgentDir(const Settings &s, const std::string &bash, const std::string &scriptDir)
{
    if (::mkdir(s.agentDir.c_str(), 0700) != 0) {
        if (errno != EEXIST || !ownDirectory(s.agentDir))
            throw HandBack{};
        return; // another run of the agent made it a moment ago
    }
    const std::string base = s.agentDir.substr(0, s.agentDir.rfind('/'));
    for (const std::string &dir : {s.stateDir, s.stateDir + "/locks", base})
        ::chmod(dir.c_str(), 0700);
    const std::string watcher = scriptDir + "/connection_watch.sh";
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setsigmask(&attributes, &agentMask);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd < 3; ++fd)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    const std::string passwordFd = env("KESTRID_PASSWORD_FD");
    if (!passwordFd.empty())
        posix_spawn_file_actions_addclose(&actions, std::atoi(passwordFd.c_str()));
    const char *argv[] = {bash.c_str(), watcher.c_str(), s.agentDir.c_str(), s.agentPid.c_str(), s.agentStart.c_str(), nullptr};
    pid_t watcherPid = -1;
    ::posix_spawn(&watcherPid, bash.c_str(), &actions, &attributes, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
}

// Ends the login's process group: TERM, then KILL after the grace the
// script's timeout gives (TRANSPORT_KILL_AFTER).
int endLogin(pid_t child)
{
    ::kill(-child, SIGTERM);
    int status = 0;
    for (int waited = 0; waited < 300; ++waited) {
        if (::waitpid(child, &status, WNOHANG) == child)
            return status;
        ::usleep(10000);
    }
    ::kill(-child, SIGKILL);
    while (::waitpid(child, &status, 0) < 0 && errno == EINTR) {
    }
    return status;
}

// The session of the login that opens the master (sshpass and ssh, in a
// process group of their own, as the script's timeout runs them): its
// input, output and standard error as runSession takes them, by DEADLINE.
// Sets STATUS as the script's timeout would give it (124 when it ran out).
void runLogin(const Login &login, const std::string &host, const std::string &command, const std::string &input,
              const struct timespec &deadline, Session &session, int &status)
{
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw HandBack{};
    for (const std::string &file : {login.log, login.log + ".jump"}) {
        const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd < 0)
            throw HandBack{};
        ::close(fd);
    }
    std::vector<std::string> arguments = login.arguments;
    arguments.insert(arguments.end(), {"--", host, command});
    std::vector<char *> argv;
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setsigmask(&attributes, &agentMask);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in[0], 0);
    posix_spawn_file_actions_adddup2(&actions, out[1], 1);
    posix_spawn_file_actions_adddup2(&actions, err[1], 2);
    pid_t child = -1;
    const int spawned = ::posix_spawnp(&child, argv[0], &actions, &attributes, argv.data(), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The password's pipe is sshpass's now; nothing here reads it.
    const std::string passwordFd = env("KESTRID_PASSWORD_FD");
    if (!passwordFd.empty()) {
        ::close(std::atoi(passwordFd.c_str()));
        ::unsetenv("KESTRID_PASSWORD_FD");
    }
    if (spawned != 0) {
        for (const int fd : {in[1], out[0], err[0]})
            ::close(fd);
        throw HandBack{};
    }
    setNonBlocking(in[1]);
    setNonBlocking(out[0]);
    setNonBlocking(err[0]);
    Streams streams;
    streams.in = in[1];
    streams.out = out[0];
    streams.err = err[0];
    while (streams.reading() && !endingSignal && msLeft(deadline) > 0) {
        struct pollfd fds[3] = {{streams.in, POLLOUT, 0}, {streams.out, POLLIN, 0}, {streams.err, POLLIN, 0}};
        const int ready = waitFor(fds, 3, msLeft(deadline));
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0 || !pump(streams, fds, input, session))
            break;
    }
    const bool ended = !streams.reading();
    closeStreams(streams);
    int wait = 0;
    if (ended) {
        while (::waitpid(child, &wait, 0) < 0 && errno == EINTR) {
        }
    } else {
        session.timedOut = !endingSignal && !session.documentOver;
        wait = endLogin(child);
    }
    status = session.timedOut ? 124 : WIFEXITED(wait) ? WEXITSTATUS(wait) : 128 + WTERMSIG(wait);
    session.exited = ended;
    session.status = static_cast<uint32_t>(status);
}

// A login that did not come to the target's kind marker (refused, a
// changed key, no answer, not a Linux target) is the script's to explain:
// what the target sent goes beside the socket, where the script's own
// login keeps it, and the script takes STATUS as its session's (with
// whether a password was given, which its pipe no longer holds).
void keepForVerdict(const Login &login, const Session &session, int status)
{
    const int fd = ::open(login.errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        writeAll(fd, session.errors);
        ::close(fd);
    }
    const bool password = login.arguments.front() == "sshpass";
    ::setenv("KESTRID_LOGIN_STATUS", (std::to_string(status) + (password ? " password" : " keys")).c_str(), 1);
}

// A later run's session through the agent's master.
void sessionThroughMaster(const Settings &s, const std::string &command, const std::string &input, Session &session)
{
    // The master is local: it greets at once, or is not taken.
    const int master = openMaster(s.socket, after(controlSeconds));
    const struct timespec deadline = after(RunBoundS(s.connectTimeout, s.commandTimeout));
    if (endingSignal)
        endedBySignal();
    if (master < 0 || !runSession(master, command, input, deadline, session)) {
        if (endingSignal)
            endedBySignal();
        throw HandBack{};
    }
}

// A first run's session: the login that opens the agent's master.
void sessionOfLogin(const Settings &s, const Login &login, const std::string &command, const std::string &input,
                    Session &session)
{
    const struct timespec deadline = after(RunBoundS(s.connectTimeout, s.commandTimeout));
    int status = 0;
    runLogin(login, s.host, command, input, deadline, session, status);
    if (endingSignal)
        endedBySignal();
    if (session.timedOut || session.errors.find(std::string(kindMarker) + "\n") == std::string::npos) {
        keepForVerdict(login, session, status);
        throw HandBack{};
    }
    if (s.port != "22" || env("KESTRID_SSH_CONFIG") != "/dev/null") {
        // Where later runs' status records find the port (transport_port).
        const int fd = ::open((s.socket + ".port").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
        if (fd >= 0) {
            writeAll(fd, s.port + "\n");
            ::close(fd);
        }
    }
}

void discover(const Settings &s, const Parameters &p, const std::string &scriptDir, const Login *login)
{
    std::string command, input;
    if (!sessionInput(scriptDir, p, s.lockWait, command, input))
        throw HandBack{};
    const int lock = takeLock(s);
    Session session;
    if (login)
        sessionOfLogin(s, *login, command, input, session);
    else
        sessionThroughMaster(s, command, input, session);
    if (endingSignal)
        endedBySignal();
    const bool marker = relayErrors(session.errors, s.host);
    if (session.timedOut)
        failWith(ExitTimedOut, "the run on " + s.host + " took longer than its time limit");
    if (!marker && !session.documentOver)
        throw HandBack{}; // not seen as a Linux target: the script's own path says what it is
    if (session.documentOver)
        checkDocument(session.document, s.host, true);
    if (!session.exited || session.status == 255)
        failWith(ExitUnreachable, "lost the connection to " + s.host);
    if (session.status == ExitTimedOut)
        failWith(ExitTimedOut, "discovery on " + s.host + " took longer than " + p.limit + " s");
    if (session.status != 0)
        failWith(ExitRemoteFailed, "discovery on " + s.host + " failed (status " + std::to_string(session.status) + ")");
    checkDocument(session.document, s.host, false);
    const std::string dir = p.resultFile.substr(0, p.resultFile.rfind('/'));
    int fd = -1;
    temporaryFile = newPrivateFile(dir + "/." + p.resultFile.substr(dir.size() + 1), fd);
    if (temporaryFile.empty())
        failWith(ExitResultMissing, "cannot write in " + dir);
    writeAll(fd, session.document);
    ::close(fd);
    installResult(temporaryFile, p.resultFile);
    temporaryFile.clear();
    ::close(lock);
    writeAll(1, scriptName + ": " + s.host + " discovered into " + p.resultFile + "\n");
}

// The full path, with the same arguments (and the password's pipe, which
// this program never read).
[[noreturn]] void handBack(char **argv)
{
    // The script gets the signal mask the agent gave; a signal that came
    // meanwhile ends the run here, as the script would have ended it.
    ::sigprocmask(SIG_SETMASK, &agentMask, nullptr);
    if (endingSignal) {
        const int number = endingSignal;
        say(scriptName + ": ended by SIG" + (number == SIGINT ? "INT" : number == SIGHUP ? "HUP" : "TERM"));
        writeStatusRecord(128 + number, recordPort);
        std::_Exit(128 + number);
    }
    ::setenv("KESTRID_FULL_PATH", "1", 1);
    ::execv(argv[0], argv);
    std::perror("kestrid-discovery: cannot start the script");
    std::_Exit(ExitBadParameters);
}

int runFast(char **argv)
{
    // argv: BASH SCRIPT ARG...
    const std::string script = argv[1];
    const size_t slash = script.rfind('/');
    scriptName = slash == std::string::npos ? script : script.substr(slash + 1);
    const std::string scriptDir = slash == std::string::npos ? "." : script.substr(0, slash);
    ::umask(077);
    catchSignals();
    Settings s;
    Parameters p;
    Login login;
    try {
        s = fastSettings();
        if (!s.throughMaster) {
            login = loginSettings(s);
            s.port = resolvedPort(s.host);
        }
        recordPort = s.port;
        p = checkParameters();
        if (s.agentDirMissing)
            makeAgentDir(s, argv[0], scriptDir);
    } catch (const HandBack &) {
        handBack(argv);
    } catch (const Failure &) {
        handBack(argv); // the full path says why, with its code
    }
    int code = ExitOk;
    try {
        discover(s, p, scriptDir, s.throughMaster ? nullptr : &login);
    } catch (const HandBack &) {
        handBack(argv);
    } catch (const Failure &failure) {
        say(failure.text);
        code = failure.code;
    }
    if (!temporaryFile.empty())
        ::unlink(temporaryFile.c_str());
    writeStatusRecord(code, s.port);
    return code;
}

int checkMode()
{
    const Parameters p = checkParameters();
    std::string removal;
    for (const std::string &word : p.removal)
        removal += (removal.empty() ? "" : " ") + word;
    writeAll(1, p.remoteDir + "\n" + p.limit + "\n" + p.resultFile + "\n" + removal + "\n");
    return ExitOk;
}

// Fails as a document too large when FILE passed the cap; else nothing.
int sizeMode(const std::string &host, const std::string &file)
{
    std::string document;
    bool over = false;
    if (readCapped(file, document, over) && over)
        checkDocument(document, host, true);
    return ExitOk;
}

int installMode(const std::string &host, const std::string &temporary, const std::string &result)
{
    std::string document;
    bool over = false;
    if (!readCapped(temporary, document, over))
        failWith(ExitResultMissing, "no document came back from " + host);
    checkDocument(document, host, over);
    if (result != "-")
        installResult(temporary, result);
    return ExitOk;
}

} // namespace

int main(int argc, char **argv)
{
    const std::string mode = argc > 1 ? argv[1] : "";
    if (mode == "run" && argc >= 4)
        return runFast(argv + 2);
    try {
        if (mode == "settings" && argc == 3) {
            scriptName = argv[2];
            return settingsMode();
        }
        if (mode == "seconds" && argc == 5) {
            scriptName = argv[2];
            return secondsMode(argv[3], argv[4]);
        }
        if (mode == "check" && argc == 3) {
            scriptName = argv[2];
            return checkMode();
        }
        if (mode == "size" && argc == 5) {
            scriptName = argv[2];
            return sizeMode(argv[3], argv[4]);
        }
        if (mode == "install" && argc == 6) {
            scriptName = argv[2];
            return installMode(argv[3], argv[4], argv[5]);
        }
    } catch (const Failure &failure) {
        writeAll(2, failure.text + "\n");
        return failure.code;
    }
    std::fprintf(stderr, "usage: kestrid-discovery settings NAME | seconds NAME SETTING DEFAULT | check NAME | "
                         "install NAME HOST TEMPORARY RESULT | size NAME HOST FILE | run BASH SCRIPT ARG...\n");
    return ExitBadParameters;
}
