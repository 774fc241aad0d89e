// The transport's names and settings (their one check, for both scripts)
// and what a discovery's compiled path takes of them.
#include "fastpath.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fastpath {

// ---- the transport's names and settings: their one check --------------------------
// Both scripts' transport_begin asks for them (`settings NAME`) and the fast
// path reads them here: the rules and their texts live only here.

static bool holdsControlOrBlank(const std::string &text)
{
    return std::any_of(text.begin(), text.end(), [](char c) {
        const auto byte = static_cast<unsigned char>(c);
        return byte <= 0x20 || byte == 0x7f;
    });
}

// A host or user name is a value, never an option or several words, and
// holds nothing a shell would read (ssh hands %h and %r to the shell of a
// user's Match exec or ProxyCommand).
static void checkName(const std::string &what, const std::string &value)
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
static long secondsSetting(const std::string &name, long fallback)
{
    const std::string text = env(name.c_str());
    if (text.empty())
        return fallback;
    if (!isWhole(text, 5) || std::stol(text) > 86400)
        failWith(ExitBadParameters, name + " must be whole seconds between 1 and 86400");
    return std::stol(text);
}

// A path handed on a line of its own.
static std::string pathSetting(const std::string &path, const std::string &what)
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
static std::string settingsText()
{
    const TransportSettings t = transportSettings();
    std::string files;
    for (const std::string &file : t.readKnownHosts)
        files += (files.empty() ? "" : " ") + file;
    return std::to_string(t.connectTimeout) + "\n" + std::to_string(t.commandTimeout) + "\n" +
           std::to_string(t.lockWait) + "\n" + t.stateDir + "\n" + t.knownHosts + "\n" + t.hostKeyChecking + "\n" +
           t.sshLogLevel + "\n" + t.masterPersist + "\n" + files + "\n";
}

int settingsMode()
{
    writeAll(1, settingsText());
    return ExitOk;
}

// A service run's private directory as transport_private_dir makes it
// (TMPDIR/kestrid.XXXXXXXX, owner-only), with the FIFO of its one
// session's go-ahead (steps.go, transport_steps_start); empty where it
// cannot be made, for the script to make it.
static std::string stepsDir()
{
    std::string base = env("TMPDIR");
    if (base.empty())
        base = "/tmp";
    if (base.find('\n') != std::string::npos)
        return {};
    std::string dir = base + "/kestrid.XXXXXXXX";
    if (::mkdtemp(&dir[0]) == nullptr)
        return {};
    if (::mkfifo((dir + "/steps.go").c_str(), 0600) != 0) {
        ::rmdir(dir.c_str());
        return {};
    }
    return dir;
}

// The settings, then the agent's directory of masters when this mode made
// it (and started its watcher) or found it as a run of the agent leaves it,
// with the state directories, as transport_begin would; an empty line
// where anything is not as expected, so that the script's own path looks
// and says why. With STEPS ("steps"), then the run's private directory
// (stepsDir), and for a run that will log in the port and the jump host
// ssh would use (transport_resolve's answers; two empty lines when it did
// not ask); last the master's socket in the agent's directory
// (transport_control_path's name). Spares a first run the processes of
// that path.
int beginMode(const std::string &agent, const std::string &scriptDir, const std::string &steps)
{
    const std::string text = settingsText();
    std::string agentDir, socket, port, jump;
    try {
        if (!isWhole(agent, 7))
            throw HandBack{};
        const Settings s = fastSettings(static_cast<pid_t>(std::stol(agent)));
        if (s.agentDirMissing)
            makeAgentDir(s, scriptDir);
        if (s.agentDir.find('\n') != std::string::npos)
            throw HandBack{}; // it would not stand on one line
        agentDir = s.agentDir;
        socket = s.socket;
        // A service run that will log in asks ssh here, a process started
        // from this small one rather than a fork of the script's shell.
        if (steps == "steps" && !s.throughMaster && (!resolve(s.host, port, jump) || jump.find('\n') != std::string::npos))
            port.clear();
    } catch (const HandBack &) {
        agentDir.clear();
    }
    if (port.empty())
        jump.clear();
    const std::string privateDir = steps == "steps" ? stepsDir() : std::string();
    writeAll(1, text + agentDir + "\n" + privateDir + "\n" + port + "\n" + jump + "\n" + socket + "\n");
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

// A directory of this user, no link, that no one else may write to.
bool ownDirectory(const std::string &path)
{
    struct stat st{};
    return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
           (st.st_mode & 022) == 0;
}

// Makes DIR owner-only where nothing stands (with its missing parents when
// PARENTS); what stands there is the checks' to judge.
static void makeMissing(const std::string &dir, bool parents)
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
static std::string controlName(const std::string &text)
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

// The fields of /proc/PID/stat after the command's closing parenthesis (the
// command may hold spaces or parentheses): [0] the state, [19] the start
// time in clock ticks; none where there is no such process.
std::vector<std::string> processStat(const std::string &pid)
{
    std::string stat;
    bool over = false;
    if (!readCapped("/proc/" + pid + "/stat", stat, over) || over)
        return {};
    const size_t close = stat.rfind(") ");
    if (close == std::string::npos)
        return {};
    return words(stat.substr(close + 2));
}

// The agent's start time (field 22 of /proc/PPID/stat).
static std::string agentStart(pid_t agent)
{
    const std::vector<std::string> fields = processStat(std::to_string(agent));
    return fields.size() > 19 ? fields[19] : std::string();
}

Settings fastSettings(pid_t agent)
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
    const std::string start = agentStart(agent);
    if (start.empty())
        throw HandBack{};
    const std::string own = std::to_string(agent) + "." + start;
    const std::string &state = s.transport.stateDir;
    std::string base = state + "/run";
    const std::string runtime = env("XDG_RUNTIME_DIR");
    struct stat st{};
    if (!runtime.empty() && ::lstat(runtime.c_str(), &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == ::geteuid() &&
        (ownDirectory(runtime + "/kestrid/" + own) || (st.st_mode & 022) == 0))
        base = runtime + "/kestrid";
    // The first run of the suite makes its state directories, owner-only,
    // as transport_prepare_state_dir and transport_agent_dir do.
    makeMissing(state, true);
    makeMissing(state + "/locks", false);
    makeMissing(base, false);
    s.agentDir = base + "/" + own;
    s.agentPid = std::to_string(agent);
    s.agentStart = start;
    s.agentDirMissing = ::lstat(s.agentDir.c_str(), &st) != 0 && errno == ENOENT;
    for (const std::string &dir : {state, state + "/locks", base, s.agentDir}) {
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

} // namespace fastpath
