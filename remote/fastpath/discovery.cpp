// The scripts' compiled half, beside them (remote/README.md, "OS discovery"
// and "Settings"):
//
//   kestrid-discovery settings NAME       the transport's names and settings
//                                         checked (TARVO_HOST, TARVO_USER, the
//                                         KESTRID_ settings); prints them, a line
//                                         each, for transport.sh
//   kestrid-discovery begin NAME AGENT [steps]
//                                         the same, then the agent's directory of
//                                         masters (made, with its watcher, by
//                                         the agent's first run), or an empty
//                                         line for the script to look itself;
//                                         with steps, then a service run's
//                                         private directory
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
//   kestrid-discovery capture SECONDS     the last 64 KiB of its input, within
//                                         SECONDS (transport_capture; capture.cpp)
//   kestrid-discovery watch DIR AGENT START
//                                         the watcher of an agent's masters: once
//                                         the agent is gone, asks each master in
//                                         DIR to exit and removes DIR (watch.cpp)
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

static std::string shQuote(const std::string &word)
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
static bool sessionInput(const std::string &scriptDir, const Parameters &p, long lockWait, std::string &command, std::string &input)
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

// ---- the fast path -------------------------------------------------------------

static void onSignal(int number)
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

[[noreturn]] static void endedBySignal()
{
    const int number = endingSignal;
    const char *name = number == SIGINT ? "INT" : number == SIGHUP ? "HUP" : "TERM";
    failWith(128 + number, std::string("ended by SIG") + name);
}

// FD's lock (flock(2)), waited for at most SECONDS; false when the wait ran
// out or a signal that ends the run came (endingSignal says which).
bool lockWithin(int fd, long seconds)
{
    if (::flock(fd, LOCK_EX | LOCK_NB) == 0)
        return true;
    struct itimerval timer{};
    timer.it_value.tv_sec = seconds;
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
    return status == 0 && !endingSignal;
}

// The local lock of the target (flock(2)), waited for as long as KESTRID_LOCK_WAIT.
static int takeLock(const Settings &s)
{
    const std::string path = s.transport.stateDir + "/locks/" + lower(s.host) + ".lock";
    const int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd < 0)
        throw HandBack{};
    const bool locked = lockWithin(fd, s.transport.lockWait);
    if (endingSignal)
        endedBySignal();
    if (!locked)
        failWith(ExitTimedOut, "target busy: another run against " + s.host + " did not end within " +
                                   std::to_string(s.transport.lockWait) + " s (KESTRID_LOCK_WAIT)");
    return fd;
}

// The lines of the target's standard error: true when the kind marker is
// among them, and then the others relayed as transport_relay relays them:
// escaped, each cut at relayLineBytes, at most relayBytes of them a run,
// then a line that says what was left out.
static bool relayErrors(const std::string &errors, const std::string &host)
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
static std::string newPrivateFile(const std::string &prefix, int &fd)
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

// A later run's session through the agent's master.
static void sessionThroughMaster(const Settings &s, const std::string &command, const std::string &input, Session &session)
{
    // The master is local: it greets at once, or is not taken.
    const int master = openMaster(s.socket, after(controlSeconds));
    const struct timespec deadline = after(RunBoundS(s.transport.connectTimeout, s.transport.commandTimeout));
    if (endingSignal)
        endedBySignal();
    if (master < 0 || !runSession(master, command, input, deadline, session)) {
        if (endingSignal)
            endedBySignal();
        throw HandBack{};
    }
}

// A first run's session: the login that opens the agent's master.
static void sessionOfLogin(const Settings &s, const Login &login, const std::string &command, const std::string &input,
                           Session &session)
{
    const struct timespec deadline = after(RunBoundS(s.transport.connectTimeout, s.transport.commandTimeout));
    runLogin(login, s.host, command, input, deadline, session);
    if (endingSignal)
        endedBySignal();
    if (session.timedOut || session.errors.find(std::string(kindMarker) + "\n") == std::string::npos) {
        keepForVerdict(login, session);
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

static void discover(const Settings &s, const Parameters &p, const std::string &scriptDir, const Login *login)
{
    std::string command, input;
    if (!sessionInput(scriptDir, p, s.transport.lockWait, command, input))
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
[[noreturn]] static void handBack(char **argv)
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

static int runFast(char **argv)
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
        s = fastSettings(::getppid());
        if (!s.throughMaster) {
            login = loginSettings(s);
            s.port = resolvedPort(s.host);
        }
        recordPort = s.port;
        p = checkParameters();
        if (s.agentDirMissing)
            makeAgentDir(s, scriptDir);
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

} // namespace fastpath

using namespace fastpath;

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
        if (mode == "begin" && (argc == 4 || argc == 5)) {
            scriptName = argv[2];
            const std::string self = argv[0];
            const size_t slash = self.rfind('/');
            return beginMode(argv[3], slash == std::string::npos ? "." : self.substr(0, slash), argc == 5 ? argv[4] : "");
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
        if (mode == "steps" && argc >= 11)
            return stepsMode(argv + 2);
        if (mode == "finish" && argc == 5)
            return finishMode(argv[2], argv[3], argv[4]);
        if (mode == "capture" && argc == 3)
            return captureMode(argv[2]);
        if (mode == "watch" && argc == 5)
            return watchMode(argv[2], argv[3], argv[4]);
        if (mode == "install" && argc == 6) {
            scriptName = argv[2];
            return installMode(argv[3], argv[4], argv[5]);
        }
    } catch (const Failure &failure) {
        writeAll(2, failure.text + "\n");
        return failure.code;
    }
    std::fprintf(stderr, "usage: kestrid-discovery settings NAME | begin NAME AGENT [steps] | seconds NAME SETTING DEFAULT | check NAME | "
                         "install NAME HOST TEMPORARY RESULT | size NAME HOST FILE | capture SECONDS | finish DIR TEMPORARY RECORD | steps PROGRAM OUT ERR STEP FILES LOCK KILL SECONDS COMMAND... | watch DIR AGENT START | run BASH SCRIPT ARG...\n");
    return ExitBadParameters;
}
