// A first run: the login that opens the agent's master, started as the
// script would start it.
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

// A program of PATH started with /dev/null for input and its output into a
// pipe; its output (at most LIMIT bytes) once it has ended, or false.
static bool outputOf(const std::vector<std::string> &arguments, size_t limit, std::string &output)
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

// KESTRID_SSH_PORT, where the console says what its configuration gives
// the target (that port, no jump host): a port number, else not taken.
static bool knownPort(std::string &port)
{
    const std::string known = env("KESTRID_SSH_PORT");
    if (!isWhole(known, 5) || std::stol(known) > 65535)
        return false;
    port = known;
    return true;
}

// The port and the jump host ssh would use for the target (22 and none
// without a configuration), as transport_resolve asks them (ssh -G,
// nothing sent); false when ssh could not say.
bool resolve(const std::string &host, std::string &port, std::string &jump)
{
    port = "22";
    jump.clear();
    const std::string config = env("KESTRID_SSH_CONFIG");
    if (config == "/dev/null")
        return true;
    if (knownPort(port))
        return true;
    std::vector<std::string> arguments = {"ssh"};
    if (!config.empty())
        arguments.insert(arguments.end(), {"-F", config});
    arguments.insert(arguments.end(), {"-G", "--", host});
    std::string answer;
    if (!outputOf(arguments, 256 * 1024, answer))
        return false;
    for (size_t at = 0; at < answer.size();) {
        size_t end = answer.find('\n', at);
        if (end == std::string::npos)
            end = answer.size();
        const std::string line = answer.substr(at, end - at);
        const std::vector<std::string> fields = words(line);
        if (fields.size() == 2 && fields[0] == "port" && allOf(fields[1], "0123456789"))
            port = fields[1];
        if (fields.size() >= 2 && fields[0] == "proxyjump" && fields[1] != "none")
            jump = line.substr(line.find_first_not_of(' ', line.find(' ')));
        at = end + 1;
    }
    return true;
}

// The port of a first run's login; a jump host is the script's to take.
std::string resolvedPort(const std::string &host)
{
    std::string port, jump;
    if (!resolve(host, port, jump) || !jump.empty())
        throw HandBack{};
    return port;
}

// The password's pipe that quilm0.sh handed on (KESTRID_PASSWORD_FD), or
// -1 for a run without a password; a value not of that form is the
// script's to take.
int passwordFd()
{
    const std::string fd = env("KESTRID_PASSWORD_FD");
    if (fd.empty())
        return -1;
    if (!allOf(fd, "0123456789") || fd.size() > 5)
        throw HandBack{};
    return std::stoi(fd);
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
    const int password = passwordFd();
    if (password >= 0)
        a.insert(a.end(), {"sshpass", "-d", std::to_string(password)});
    a.insert(a.end(), {"ssh", "-E", login.log});
    if (!config.empty())
        a.insert(a.end(), {"-F", config});
    a.insert(a.end(), {"-T", "-o", "UserKnownHostsFile=" + known, "-o", "GlobalKnownHostsFile=/dev/null", "-o",
                       "StrictHostKeyChecking=" + t.hostKeyChecking,
                       "-o", "UpdateHostKeys=no", "-o", "CheckHostIP=no", "-o", "ConnectTimeout=" + std::to_string(t.connectTimeout),
                       "-o", "ServerAliveInterval=" + std::to_string((t.connectTimeout + 1) / 2), "-o", "ServerAliveCountMax=2",
                       "-o", "LogLevel=INFO", "-o", "ForwardAgent=no", "-o", "ForwardX11=no", "-o", "ClearAllForwardings=yes",
                       "-o", "PermitLocalCommand=no"});
    if (!s.user.empty())
        a.insert(a.end(), {"-l", s.user});
    a.insert(a.end(), {"-o", "ControlPath=" + s.socket, "-o", "ControlMaster=auto", "-o",
                       "ControlPersist=" + t.masterPersist});
    if (password >= 0)
        a.insert(a.end(), {"-o", "BatchMode=no", "-o", "PubkeyAuthentication=no", "-o", "NumberOfPasswordPrompts=1", "-o",
                           "PreferredAuthentications=password,keyboard-interactive"});
    else
        a.insert(a.end(), {"-o", "BatchMode=yes"});
    return login;
}

// The agent's directory of masters, made by the first run of the agent,
// which starts its watcher (this program's watch mode closes the masters
// and removes the directory once the agent is gone), as transport_agent_dir
// does; the state directories it lies in are made owner-only then.
void makeAgentDir(const Settings &s, const std::string &scriptDir)
{
    if (::mkdir(s.agentDir.c_str(), 0700) != 0) {
        if (errno != EEXIST || !ownDirectory(s.agentDir))
            throw HandBack{};
        return; // another run of the agent made it a moment ago
    }
    const std::string base = s.agentDir.substr(0, s.agentDir.rfind('/'));
    for (const std::string &dir : {s.transport.stateDir, s.transport.stateDir + "/locks", base})
        ::chmod(dir.c_str(), 0700);
    const std::string watcher = scriptDir + "/kestrid-discovery";
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    posix_spawnattr_setflags(&attributes, POSIX_SPAWN_SETSID | POSIX_SPAWN_SETSIGMASK);
    posix_spawnattr_setsigmask(&attributes, &agentMask);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    for (int fd = 0; fd < 3; ++fd)
        posix_spawn_file_actions_addopen(&actions, fd, "/dev/null", fd == 0 ? O_RDONLY : O_WRONLY, 0);
    // Nothing of the run's: not the password's pipe, not the agent's output.
    posix_spawn_file_actions_addclosefrom_np(&actions, 3);
    const char *argv[] = {watcher.c_str(), "watch", s.agentDir.c_str(), s.agentPid.c_str(), s.agentStart.c_str(), nullptr};
    pid_t watcherPid = -1;
    ::posix_spawn(&watcherPid, watcher.c_str(), &actions, &attributes, const_cast<char **>(argv), environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
}

// Starts ARGV (from PATH) as timeout starts its command: in a process group
// of its own, with the signal mask the agent gave, IN, OUT and ERR as its
// standard streams; with PIPE_DEFAULT, SIGPIPE back to its default (this
// program ignores it, the child must not). posix_spawn's status.
int spawnInGroup(pid_t &child, char *const *argv, int in, int out, int err, bool pipeDefault)
{
    posix_spawnattr_t attributes;
    posix_spawnattr_init(&attributes);
    short flags = POSIX_SPAWN_SETPGROUP | POSIX_SPAWN_SETSIGMASK;
    sigset_t defaults;
    sigemptyset(&defaults);
    if (pipeDefault) {
        sigaddset(&defaults, SIGPIPE);
        flags |= POSIX_SPAWN_SETSIGDEF;
        posix_spawnattr_setsigdefault(&attributes, &defaults);
    }
    posix_spawnattr_setflags(&attributes, flags);
    posix_spawnattr_setpgroup(&attributes, 0);
    posix_spawnattr_setsigmask(&attributes, &agentMask);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_adddup2(&actions, in, 0);
    posix_spawn_file_actions_adddup2(&actions, out, 1);
    posix_spawn_file_actions_adddup2(&actions, err, 2);
    const int spawned = ::posix_spawnp(&child, argv[0], &actions, &attributes, argv, environ);
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attributes);
    return spawned;
}

// Ends the login's process group: TERM, then KILL after the grace the
// script's timeout gives (TRANSPORT_KILL_AFTER).
static int endLogin(pid_t child)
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
// Its status is the one the script's timeout would give (124 when it ran out).
void runLogin(const Login &login, const std::string &host, const std::string &command, const std::string &input,
              const struct timespec &deadline, Session &session)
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
    pid_t child = -1;
    const int spawned = spawnInGroup(child, argv.data(), in[0], out[1], err[1], false);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    // The password's pipe is sshpass's now; nothing here reads it.
    if (passwordFd() >= 0) {
        ::close(passwordFd());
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
    session.exited = ended;
    session.status = static_cast<uint32_t>(session.timedOut ? 124 : WIFEXITED(wait) ? WEXITSTATUS(wait) : 128 + WTERMSIG(wait));
}

// A login that did not come to the target's kind marker (refused, a
// changed key, no answer, not a Linux target) is the script's to explain:
// what the target sent goes beside the socket, where the script's own
// login keeps it, and the script takes the login's status as its
// session's (with whether a password was given, which its pipe no longer
// holds).
void keepForVerdict(const Login &login, const Session &session)
{
    const int fd = ::open(login.errors.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        writeAll(fd, session.errors);
        ::close(fd);
    }
    const bool password = login.arguments.front() == "sshpass";
    ::setenv("KESTRID_LOGIN_STATUS", (std::to_string(session.status) + (password ? " password" : " keys")).c_str(), 1);
}

} // namespace fastpath
