// The parts of kestrid-discovery, the scripts' compiled half (discovery.cpp
// says what it does): what they share. C++17, no Qt.
#pragma once

#include "timeouts.h"

#include <csignal>
#include <cstdint>
#include <ctime>
#include <poll.h>
#include <string>
#include <sys/types.h>
#include <vector>

namespace fastpath {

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
// What of a session's stream is kept (its last bytes: here and in the
// capture mode that transport_capture runs) and relayed (transport.sh's
// TRANSPORT_LINE_BYTES and TRANSPORT_RELAY_BYTES).
constexpr size_t errorsMax = 64 * 1024;
constexpr size_t relayLineBytes = 512;
constexpr size_t relayBytes = 16384;
constexpr const char *resultName = "sorrelin.xml";
constexpr const char *factIndent = "     ";
// The facts bremmit_a writes, each at most once.
inline const char *const knownFacts[] = {"os_type",        "os_name",       "os_version",     "os_version_id", "os_id",
                                  "os_id_like",     "os_pretty_name", "kernel_release", "architecture",  "host_name",
                                  "boot_id",        "uptime_seconds", "cpu_count",      "memory_kib",    "systemd"};
inline const char *const documentEntities[] = {"&lt;", "&gt;", "&amp;", "&quot;", "&apos;", "&#9;", "&#xFFFD;"};
constexpr const char *kindMarker = "kestrid-linux-target";
constexpr const char *commandPrefix = "# kestrid-session-command: ";
constexpr const char *localNames[] = {"127.0.0.1", "::1", "localhost"};

// The multiplexing protocol (OpenSSH's PROTOCOL.mux).
constexpr uint32_t muxHello = 0x00000001;
constexpr uint32_t muxNewSession = 0x10000002;
constexpr uint32_t muxOk = 0x80000001;
constexpr uint32_t muxExitMessage = 0x80000004;
constexpr uint32_t muxSessionOpened = 0x80000006;
constexpr uint32_t muxTerminate = 0x10000005;
constexpr uint32_t muxVersion = 4;
constexpr uint32_t muxPacketMax = 256 * 1024;
// Bound of the master's greeting: local, no network.
constexpr long controlSeconds = 5;

extern std::string scriptName;
extern std::string lastLine; // the last line this run wrote on standard error
extern volatile sig_atomic_t endingSignal;
// The signal mask a wait opens: the signals that end the run are blocked
// but during ppoll and the lock's wait, so none comes between a check of
// endingSignal and the wait that would then miss it.
extern sigset_t waitMask;
extern sigset_t agentMask; // as the run began
extern const char *const alnum;

// A refusal or failure of the run: its code and its whole line.
struct Failure {
    int code;
    std::string text;
};

// What the fast path does not take: the run goes back to the script.
struct HandBack {};

// What the parameters of a discovery name.
struct Parameters {
    std::string remoteDir, limit, program, remoteResult, resultFile;
    std::vector<std::string> removal;
};

// The transport's settings as both scripts take them (settings.cpp).
struct TransportSettings {
    long connectTimeout = kDefaultConnectTimeoutS, commandTimeout = kDefaultCommandTimeoutS,
         lockWait = kDefaultLockWaitS;
    std::string stateDir, knownHosts, hostKeyChecking, sshLogLevel, masterPersist;
    std::vector<std::string> readKnownHosts;
};

// Any of these not as the fast path expects hands the run back (the script
// has the texts); it takes only what the script would take too.
struct Settings {
    TransportSettings transport;
    std::string host, user, stateDir, agentDir, socket, port;
    std::string agentPid, agentStart; // the agent's, for its connection watcher
    bool throughMaster = true;        // the master's socket stands: a later run
    bool agentDirMissing = false;     // no run of this agent made its directory yet
};

// What a session came to.
struct Session {
    bool exited = false;     // the master sent the exit status
    uint32_t status = 0;
    bool timedOut = false;
    bool documentOver = false;
    std::string document, errors;
};

// A session's three streams, this end of each: its input (written on
// until all of INPUT is), its output and its standard error.
struct Streams {
    int in = -1, out = -1, err = -1;
    size_t written = 0;
    bool reading() const { return out >= 0 || err >= 0; }
};

// The login's own: ssh's arguments as transport_build_ssh_options and
// transport_login give them, where ssh writes its own messages (-E) and
// where the target's standard error is kept for the script's verdict.
struct Login {
    std::vector<std::string> arguments;
    std::string log, errors;
};

// text.cpp
std::string env(const char *name);
bool envSet(const char *name);
std::string withoutControls(const std::string &text);
std::string escaped(const std::string &text);
void writeAll(int fd, const std::string &text);
void say(const std::string &line);
[[noreturn]] void failWith(int code, const std::string &text);
std::string lower(std::string text);
bool allOf(const std::string &text, const char *allowed);
bool isPlainName(const std::string &name);
bool isWhole(const std::string &text, size_t digits);
std::vector<std::string> words(const std::string &text);
bool isDirectory(const std::string &path);

// parameters.cpp
Parameters checkParameters();
int checkMode();

// document.cpp
bool readCapped(const std::string &path, std::string &text, bool &over, size_t limit = documentMax);
void checkDocument(const std::string &document, const std::string &host, bool over);
void installResult(const std::string &temporary, const std::string &result);
int sizeMode(const std::string &host, const std::string &file);
int installMode(const std::string &host, const std::string &temporary, const std::string &result);

// statusrecord.cpp
void writeStatusRecord(int code, const std::string &port);

// settings.cpp
TransportSettings transportSettings();
int settingsMode();
int secondsMode(const std::string &name, const std::string &fallback);
bool ownDirectory(const std::string &path);
std::vector<std::string> processStat(const std::string &pid);
Settings fastSettings(pid_t agent);
int beginMode(const std::string &agent, const std::string &scriptDir, const std::string &steps);

// mux.cpp
int64_t msLeft(const struct timespec &deadline);
struct timespec after(long seconds);
int waitFor(struct pollfd *fds, nfds_t count, int64_t ms);
void setNonBlocking(int fd);
int openMaster(const std::string &path, const struct timespec &deadline);
void terminateMaster(const std::string &socket);
bool runSession(int master, const std::string &command, const std::string &input, const struct timespec &deadline,
                Session &session);
bool pump(Streams &streams, const struct pollfd *fds, const std::string &input, Session &session);
void closeStream(int &fd);
void closeStreams(Streams &streams);

// login.cpp
bool resolve(const std::string &host, std::string &port, std::string &jump);
std::string resolvedPort(const std::string &host);
Login loginSettings(const Settings &s);
void makeAgentDir(const Settings &s, const std::string &scriptDir);
int spawnInGroup(pid_t &child, char *const *argv, int in, int out, int err, bool pipeDefault);
void runLogin(const Login &login, const std::string &host, const std::string &command, const std::string &input,
              const struct timespec &deadline, Session &session);
void keepForVerdict(const Login &login, const Session &session);
int passwordFd();

// discovery.cpp
void catchSignals();
bool lockWithin(int fd, long seconds);

// steps.cpp
int stepsMode(char **argv);

// finish.cpp
void removeTree(const std::string &dir);
int finishMode(const std::string &dir, const std::string &temporary, const std::string &record);

// capture.cpp
int captureMode(const std::string &seconds);

// watch.cpp
int watchMode(const std::string &dir, const std::string &pid, const std::string &start);

} // namespace fastpath
