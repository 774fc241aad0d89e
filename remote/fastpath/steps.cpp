// `kestrid-discovery steps PROGRAM OUT ERR STEP FILES LOCK KILL SECONDS COMMAND...`:
// the station's end of a service run's one session (transport_steps.sh),
// started where `timeout -k KILL SECONDS COMMAND...` was: COMMAND (sshpass
// and ssh, or ssh through the master) runs in a process group of its own
// and is bounded as timeout bounds it. One process where the script forked
// four (the input's writer and `cat`, the two captures) and executed
// `timeout` and `flock`: a service run is CPU-bound at fifty hosts.
//
// LOCK ("FD/SECONDS", or "-") is the target's local lock, on the script's
// descriptor FD: taken (flock(2)) before COMMAND starts, waited for at most
// SECONDS, held by that descriptor once this program ends. When the wait
// runs out, COMMAND never starts and every "line" is answered "=busy".
//
// The session's input is PROGRAM (a file), then what the script allows.
// The script asks on this program's standard input (the run's go-ahead
// FIFO), a line a request, and each "line" gets one line of answer:
//   line S   the session's next line, as `read -r -t S -n 512` gives it:
//            "+LINE", "-TEXT" at the output's end, "!TEXT" once S ran out
//   go       the line after it is the password line: it goes on the input,
//            then the files FILES names (descriptors, comma-separated, "-"
//            for none) whole, then the input ends
//   stop     (or the requests' end) the input ends after the program
// After go or stop the rest of the output is kept in OUT (its last 64 KiB)
// if it ends within STEP seconds, else the session is ended and the status
// is 124; the session's standard error, all of it read so ssh never
// stalls, is kept in ERR (its last 64 KiB). The exit status is the
// session's as timeout gives it: 124 when SECONDS ran out (137 when KILL
// seconds later it had to be killed), 128 + N when a signal ended it.
#include "fastpath.h"

#include <algorithm>
#include <cerrno>
#include <cstdlib>
#include <fcntl.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fastpath {

namespace {

constexpr size_t lineMax = 512;
// Read ahead of the script's requests, as the pipe between them held before.
constexpr size_t readAhead = 64 * 1024;
constexpr size_t chunk = 64 * 1024;

struct Steps {
    pid_t child = -1;
    int pidfd = -1;
    int in = -1, out = -1, err = -1;
    std::string input; // what is still to be written on the session's input
    size_t written = 0;
    std::vector<int> files; // sent after the password line, in order
    bool inputEnds = false; // the input closes once INPUT and FILES are sent
    std::string output, errors, requests;
    bool requestsEnded = false, ending = false, restRanOut = false;
    bool exited = false;
    int wait = 0;
    bool timedOut = false, killed = false, killArmed = false;
    struct timespec deadline{}, killAt{}, rest{}, errorsBound{};
};

bool passed(const struct timespec &t) { return msLeft(t) <= 0; }

// Reads what is there of FD into TEXT; false at its end.
bool readInto(int fd, std::string &text)
{
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<size_t>(n));
            if (text.size() >= readAhead)
                return true;
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        return n < 0 && errno == EAGAIN;
    }
}

void keepTail(std::string &text)
{
    if (text.size() > errorsMax)
        text.erase(0, text.size() - errorsMax);
}

void signalSession(Steps &s, int number, long killAfter)
{
    if (s.exited)
        return;
    ::kill(-s.child, number);
    if (!s.killArmed) {
        s.killArmed = true;
        s.killAt = after(killAfter);
    }
}

void reap(Steps &s)
{
    if (!s.exited && ::waitpid(s.child, &s.wait, WNOHANG) == s.child) {
        s.exited = true;
        closeStream(s.pidfd);
    }
}

// Writes on the session's input what is due: the rest of INPUT, then the
// files a chunk at a time; closes it once all is sent (or the session no
// longer reads it).
void feed(Steps &s)
{
    while (s.in >= 0) {
        if (s.written == s.input.size()) {
            std::fill(s.input.begin(), s.input.end(), '\0'); // the password line may be in it
            s.input.clear();
            s.written = 0;
            // The files only once the station said go.
            while (s.inputEnds && !s.files.empty() && s.input.empty()) {
                char buffer[chunk];
                const ssize_t n = ::read(s.files.front(), buffer, sizeof buffer);
                if (n < 0 && errno == EINTR)
                    continue;
                if (n > 0) {
                    s.input.assign(buffer, static_cast<size_t>(n));
                } else {
                    ::close(s.files.front());
                    s.files.erase(s.files.begin());
                }
            }
            if (s.input.empty()) {
                if (s.inputEnds)
                    closeStream(s.in);
                return;
            }
        }
        const ssize_t n = ::write(s.in, s.input.data() + s.written, s.input.size() - s.written);
        if (n > 0) {
            s.written += static_cast<size_t>(n);
        } else if (n < 0 && errno == EAGAIN) {
            return;
        } else if (!(n < 0 && errno == EINTR)) {
            closeStream(s.in); // the session is gone: nothing more can reach it
            for (int &fd : s.files)
                closeStream(fd);
            s.files.clear();
        }
    }
}

// One round: waits (at most MS) for what is due and moves it.
void step(Steps &s, int64_t ms, long killAfter)
{
    for (const struct timespec *t : {&s.deadline, &s.killAt, &s.rest}) {
        if ((t != &s.killAt || s.killArmed) && (t != &s.rest || s.ending) && !s.exited)
            ms = std::min(ms, std::max<int64_t>(msLeft(*t), 0));
    }
    struct pollfd fds[5] = {{s.requestsEnded ? -1 : 0, POLLIN, 0},
                            {(s.written < s.input.size() || s.inputEnds) ? s.in : -1, POLLOUT, 0},
                            {(s.ending || s.output.size() < readAhead) ? s.out : -1, POLLIN, 0},
                            {s.err, POLLIN, 0},
                            {s.pidfd, POLLIN, 0}};
    if (s.pidfd < 0 && !s.exited)
        ms = std::min<int64_t>(ms, 20); // no pidfd: the child's end is looked for
    const int ready = waitFor(fds, 5, std::max<int64_t>(ms, 0));
    if (endingSignal) {
        signalSession(s, endingSignal, killAfter);
        endingSignal = 0;
    }
    if (ready > 0) {
        if (fds[0].revents && !readInto(0, s.requests))
            s.requestsEnded = true;
        if (fds[1].revents)
            feed(s);
        if (fds[2].revents && !readInto(s.out, s.output))
            closeStream(s.out);
        if (s.ending)
            keepTail(s.output);
        if (fds[3].revents && !readInto(s.err, s.errors))
            closeStream(s.err);
        keepTail(s.errors);
    }
    reap(s);
    if (!s.exited && passed(s.deadline) && !s.timedOut) {
        s.timedOut = true;
        signalSession(s, SIGTERM, killAfter);
    }
    if (!s.exited && s.killArmed && passed(s.killAt) && !s.killed) {
        s.killed = true;
        ::kill(-s.child, SIGKILL);
    }
}

// The next request line, once it is whole (or the requests ended: "").
bool takeRequest(Steps &s, std::string &request)
{
    const size_t end = s.requests.find('\n');
    if (end == std::string::npos) {
        if (!s.requestsEnded)
            return false;
        request = s.requests;
        s.requests.clear();
        return true;
    }
    request = s.requests.substr(0, end);
    s.requests.erase(0, end + 1);
    return true;
}

void answer(char kind, std::string text)
{
    text.erase(std::remove(text.begin(), text.end(), '\0'), text.end()); // as bash's read drops them
    writeAll(1, kind + text + "\n");
}

// The answer to "line S", once there is one.
bool answerLine(Steps &s, const struct timespec &bound)
{
    const size_t end = s.output.find('\n');
    if (end != std::string::npos && end < lineMax) {
        answer('+', s.output.substr(0, end));
        s.output.erase(0, end + 1);
    } else if (s.output.size() >= lineMax) {
        answer('+', s.output.substr(0, lineMax));
        s.output.erase(0, lineMax);
    } else if (s.out < 0 || passed(bound)) {
        answer(s.out < 0 ? '-' : '!', s.output);
        s.output.clear();
    } else {
        return false;
    }
    return true;
}

std::vector<int> fileDescriptors(const std::string &list)
{
    std::vector<int> fds;
    if (list == "-")
        return fds;
    for (size_t at = 0; at <= list.size();) {
        size_t end = list.find(',', at);
        if (end == std::string::npos)
            end = list.size();
        const std::string fd = list.substr(at, end - at);
        if (!isWhole(fd, 5))
            throw Failure{125, "kestrid-discovery steps: not a descriptor: " + fd};
        fds.push_back(std::stoi(fd));
        ::fcntl(fds.back(), F_SETFD, FD_CLOEXEC);
        at = end + 1;
    }
    return fds;
}

// PIPE_DEFAULT: SIGPIPE was not ignored before this program ignored it.
void start(Steps &s, char **command, bool pipeDefault)
{
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        throw Failure{125, "kestrid-discovery steps: no pipes"};
    const int spawned = spawnInGroup(s.child, command, in[0], out[1], err[1], pipeDefault);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    if (spawned != 0)
        throw Failure{127, std::string("kestrid-discovery steps: cannot start ") + command[0]};
    s.in = in[1];
    s.out = out[0];
    s.err = err[0];
    for (const int fd : {0, s.in, s.out, s.err})
        setNonBlocking(fd);
    s.pidfd = static_cast<int>(::syscall(SYS_pidfd_open, s.child, 0));
}

void keep(const std::string &path, const std::string &text)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        writeAll(fd, text);
        ::close(fd);
    }
}

// The lock's wait ran out: no session, and the script is told so.
int busy()
{
    std::string requests;
    char buffer[4096];
    ssize_t n;
    while ((n = ::read(0, buffer, sizeof buffer)) > 0 || (n < 0 && errno == EINTR)) {
        for (requests.append(buffer, n > 0 ? static_cast<size_t>(n) : 0); requests.find('\n') != std::string::npos;) {
            if (requests.rfind("line ", 0) == 0)
                writeAll(1, "=busy\n");
            requests.erase(0, requests.find('\n') + 1);
        }
    }
    return ExitOk;
}

// LOCK ("FD/SECONDS" or "-") taken; false when its wait ran out.
bool takeLock(const std::string &lock)
{
    if (lock == "-")
        return true;
    const size_t slash = lock.find('/');
    const std::string fd = lock.substr(0, slash), seconds = slash == std::string::npos ? "" : lock.substr(slash + 1);
    if (!isWhole(fd, 5) || !isWhole(seconds, 9))
        throw Failure{125, "kestrid-discovery steps: not a lock: " + lock};
    ::fcntl(std::stoi(fd), F_SETFD, FD_CLOEXEC); // the master must never hold it
    const bool locked = lockWithin(std::stoi(fd), std::stol(seconds));
    if (endingSignal)
        std::exit(128 + endingSignal);
    return locked;
}

} // namespace

int stepsMode(char **argv)
{
    const std::string outFile = argv[1], errFile = argv[2];
    const std::string stepSeconds = argv[3], killSeconds = argv[6], seconds = argv[7];
    if (!isWhole(stepSeconds, 9) || !isWhole(killSeconds, 9) || !isWhole(seconds, 9) || !argv[8])
        throw Failure{125, "kestrid-discovery steps: bad bounds"};
    const long stepTime = std::stol(stepSeconds), killAfter = std::stol(killSeconds);
    catchSignals();
    struct sigaction ignore{}, before{};
    ignore.sa_handler = SIG_IGN;
    ::sigaction(SIGPIPE, &ignore, &before);
    Steps s;
    bool over = false;
    if (!readCapped(argv[0], s.input, over, std::string::npos))
        throw Failure{125, "kestrid-discovery steps: cannot read the session's program"};
    s.files = fileDescriptors(argv[4]);
    if (!takeLock(argv[5]))
        return busy();
    s.deadline = after(std::stol(seconds));
    start(s, argv + 8, before.sa_handler != SIG_IGN);
    feed(s);
    // The dialogue, up to go or stop.
    std::string request;
    while (!s.ending) {
        while (!takeRequest(s, request))
            step(s, 3600 * 1000, killAfter);
        if (request.rfind("line ", 0) == 0 && isWhole(request.substr(5), 9)) {
            const struct timespec bound = after(std::stol(request.substr(5)));
            while (!answerLine(s, bound))
                step(s, msLeft(bound), killAfter);
            continue;
        }
        if (request == "go") {
            std::string password;
            while (!takeRequest(s, password))
                step(s, 3600 * 1000, killAfter);
            s.input.erase(0, s.written);
            s.written = 0;
            s.input += password + "\n";
            std::fill(password.begin(), password.end(), '\0');
        } else {
            for (int &fd : s.files)
                closeStream(fd);
            s.files.clear();
        }
        s.inputEnds = true;
        s.ending = true;
    }
    // The rest: the input sent, the output read to its end within a step's time.
    s.rest = after(stepTime);
    keepTail(s.output);
    feed(s);
    while (s.out >= 0 && !passed(s.rest))
        step(s, msLeft(s.rest), killAfter);
    if (s.out >= 0) {
        s.restRanOut = true;
        closeStream(s.out);
        signalSession(s, SIGTERM, killAfter);
    }
    while (!s.exited)
        step(s, 3600 * 1000, killAfter);
    closeStream(s.in);
    // Its standard error may be held a moment longer (the master's fork).
    s.errorsBound = s.deadline;
    s.errorsBound.tv_sec += killAfter + 2;
    while (s.err >= 0 && !passed(s.errorsBound))
        step(s, msLeft(s.errorsBound), killAfter);
    keep(outFile, s.restRanOut ? std::string() : s.output);
    keep(errFile, s.errors);
    if (s.restRanOut)
        return 124;
    if (s.timedOut)
        return s.killed ? 128 + SIGKILL : 124;
    return WIFEXITED(s.wait) ? WEXITSTATUS(s.wait) : 128 + WTERMSIG(s.wait);
}

} // namespace fastpath
