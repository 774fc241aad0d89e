// The caller link under load (see linkbench.h). Agent and baselines take
// turns, launch by launch, ping by ping and burst by burst, so that a slow
// moment of the machine falls on both.
#include "linkbench.h"

#include "Common/protocol.h"
#include "socketcrowd.h"

#include <memory>
#include <sched.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kStartupWarmRounds = 1;
constexpr int kStartupRounds = 15;
constexpr int kPingWarmCount = 1000;
constexpr int kPingCount = 20000;
constexpr double kPingSeconds = 5;
constexpr std::size_t kBurstCount = 100000;
constexpr int kBurstRounds = 5;
constexpr double kBurstSeconds = 120;
constexpr double kP50RatioTarget = 1.3;
constexpr double kP99TargetMicros = 1000;
constexpr double kBurstRatioTarget = 0.7;
constexpr double kDefaultToOfflineTarget = 2;
constexpr int kCrowdSize = 20000;

const char kPing[] = "i ping\n";

double Median(const std::vector<double> &samples)
{
    return Quantile(samples, 0.5);
}

enum class StartupPeer { Baseline, AgentByName, AgentOffline };

bool Ping(Link &link, std::vector<double> *micros);

// One launch's figures: spawn to connection, and for the agent connection
// to its first reply (which waits for its check of the parent's end).
struct StartupTimes
{
    std::vector<double> connect;
    std::vector<double> firstReply;
};

// Launches and stops one peer, adding its figures.
bool TimeStartup(StartupPeer kind, const BenchSetup &setup, const Listener &listener,
                 const Workspace &workspace, StartupTimes *times)
{
    LaunchedPeer peer;
    const bool connected =
        kind == StartupPeer::Baseline
            ? LaunchBaseline(peer, setup, listener, workspace, "connect")
            : LaunchAgent(peer, setup, listener, workspace,
                          kind == StartupPeer::AgentOffline ? AgentHost::Offline : AgentHost::Localhost);
    if (!connected)
        return false;
    if (kind == StartupPeer::Baseline) {
        if (times)
            times->connect.push_back(peer.ConnectSeconds());
        return peer.StopBaseline();
    }
    if (!Ping(peer.Connection(), nullptr))
        return false;
    if (times) {
        times->connect.push_back(peer.ConnectSeconds());
        times->firstReply.push_back(SecondsBetween(peer.SpawnedAt(), BenchClock::now()) - peer.ConnectSeconds());
    }
    return peer.StopAgent();
}

// The machine as it is, or with kCrowdSize more listening sockets of
// another user (of a uid of no user when the benchmark runs as root).
void MeasureStartup(const BenchSetup &setup, const Listener &listener, Report &report, bool crowded)
{
    std::unique_ptr<SocketCrowd> crowd;
    if (crowded) {
        crowd = std::make_unique<SocketCrowd>(geteuid() == 0 ? UnusedUid() : geteuid(), kCrowdSize);
        if (!crowd->Ready()) {
            report.Failure("cannot open " + std::to_string(kCrowdSize) + " listening sockets on loopback");
            return;
        }
    }
    report.Section("Startup to connection (spawn until the parent sees the connection), median of "
                   + std::to_string(kStartupRounds) + (crowded ? ", " + std::to_string(kCrowdSize)
                                                                    + " other listening sockets on the machine"
                                                               : std::string()));
    Workspace workspace;
    StartupTimes baseline, byName, offline;
    for (int round = 0; round < kStartupWarmRounds + kStartupRounds; ++round) {
        const bool measured = round >= kStartupWarmRounds;
        const bool ok =
            TimeStartup(StartupPeer::Baseline, setup, listener, workspace, measured ? &baseline : nullptr)
            && TimeStartup(StartupPeer::AgentByName, setup, listener, workspace, measured ? &byName : nullptr)
            && TimeStartup(StartupPeer::AgentOffline, setup, listener, workspace, measured ? &offline : nullptr);
        if (!ok) {
            report.Failure("startup round " + std::to_string(round) + ": no connection, no first reply or no orderly stop");
            return;
        }
    }
    const double byNameMs = Median(byName.connect) * 1e3;
    const double offlineMs = Median(offline.connect) * 1e3;
    report.Compare("to \"localhost\" (default)", byNameMs, Median(baseline.connect) * 1e3, "ms");
    report.Compare("to 127.0.0.1 (offline mode)", offlineMs, Median(baseline.connect) * 1e3, "ms");
    report.Figure("connection to the first reply (the check of the parent's end, one ping), default",
                  Median(byName.firstReply) * 1e3, "ms");
    report.Target("default within " + Fixed(kDefaultToOfflineTarget, 0) + "x the offline mode's startup"
                      + (crowded ? " among " + std::to_string(kCrowdSize) + " other sockets: " : ": ")
                      + Fixed(byNameMs / offlineMs, 2) + "x",
                  byNameMs <= kDefaultToOfflineTarget * offlineMs);
}

// One ping answered by exactly the ping; its round trip in microseconds.
bool Ping(Link &link, std::vector<double> *micros)
{
    const Deadline deadline(kPingSeconds);
    std::string reply;
    const BenchClock::time_point start = BenchClock::now();
    if (!link.Send(kPing, deadline) || !link.ReadLine(reply, deadline) || reply != kPing)
        return false;
    if (micros)
        micros->push_back(SecondsBetween(start, BenchClock::now()) * 1e6);
    return true;
}

// The agent and its two baselines: the traced one makes the agent's trace
// writes, so it is what the targets compare with; the bare one, which makes
// none, is the floor.
struct Peers
{
    LaunchedPeer agent;
    LaunchedPeer traced;
    LaunchedPeer bare;
};

void MeasurePing(Peers &peers, Report &report)
{
    report.Section("Ping round trip, " + std::to_string(kPingCount)
                   + " pings each, one at a time, agent and baselines by turns");
    std::vector<double> agentMicros, tracedMicros, bareMicros;
    bool ok = true;
    for (int i = 0; ok && i < kPingWarmCount + kPingCount; ++i) {
        const bool measured = i >= kPingWarmCount;
        ok = Ping(peers.agent.Connection(), measured ? &agentMicros : nullptr)
             && Ping(peers.traced.Connection(), measured ? &tracedMicros : nullptr)
             && Ping(peers.bare.Connection(), measured ? &bareMicros : nullptr);
    }
    if (!ok) {
        report.Failure("a ping was not answered by \"i ping\" within " + Fixed(kPingSeconds, 0) + " s");
        return;
    }
    const double agentP50 = Quantile(agentMicros, 0.5);
    const double tracedP50 = Quantile(tracedMicros, 0.5);
    const double agentP99 = Quantile(agentMicros, 0.99);
    report.Compare("p50", agentP50, tracedP50, "us");
    report.Compare("p99", agentP99, Quantile(tracedMicros, 0.99), "us");
    report.Compare("max", Quantile(agentMicros, 1), Quantile(tracedMicros, 1), "us");
    report.Compare("p50 beside the bare floor", agentP50, Quantile(bareMicros, 0.5), "us");
    report.Target("ping p50 within " + Fixed(kP50RatioTarget, 1) + "x the traced baseline: "
                      + Fixed(agentP50 / tracedP50, 3) + "x",
                  agentP50 <= kP50RatioTarget * tracedP50);
    report.Target("ping p99 under 1 ms: " + Fixed(agentP99, 0) + " us", agentP99 < kP99TargetMicros);
}

// Lines per second of one burst, or 0 when it was not answered in full.
double Burst(Link &link)
{
    const BenchClock::time_point start = BenchClock::now();
    if (!link.EchoBurst(kPing, kBurstCount, Deadline(kBurstSeconds)))
        return 0;
    return double(kBurstCount) / SecondsBetween(start, BenchClock::now());
}

void MeasureBurst(Peers &peers, const Workspace &workspace, Report &report)
{
    report.Section("Pipelined burst of " + std::to_string(kBurstCount) + " pings, all answered in order, median of "
                   + std::to_string(kBurstRounds));
    const long traceBefore = workspace.Size(Protocol::kTraceFileName);
    std::vector<double> agentRates, tracedRates, bareRates;
    for (int round = 0; round < kBurstRounds; ++round) {
        agentRates.push_back(Burst(peers.agent.Connection()));
        tracedRates.push_back(Burst(peers.traced.Connection()));
        bareRates.push_back(Burst(peers.bare.Connection()));
        const char *late = agentRates.back() == 0    ? "agent"
                           : tracedRates.back() == 0 ? "traced baseline"
                           : bareRates.back() == 0   ? "bare baseline"
                                                     : nullptr;
        if (late) {
            report.Failure("burst round " + std::to_string(round) + " not answered in full within "
                           + Fixed(kBurstSeconds, 0) + " s by the " + late);
            return;
        }
    }
    // Nothing beyond the answers: the next ping is answered by the next line.
    if (!Ping(peers.agent.Connection(), nullptr) || !Ping(peers.traced.Connection(), nullptr)
        || !Ping(peers.bare.Connection(), nullptr)) {
        report.Failure("after a burst, a ping was not answered by its own reply");
        return;
    }
    const std::string trace = workspace.Read(Protocol::kTraceFileName, traceBefore);
    // A trace line ends in CR LF; a traced text may hold a line feed of its own.
    long traceLines = 0;
    for (std::size_t at = trace.find("\r\n"); at != std::string::npos; at = trace.find("\r\n", at + 2))
        ++traceLines;
    const double agentRate = Median(agentRates);
    const double tracedRate = Median(tracedRates);
    report.Compare("throughput", agentRate, tracedRate, "lines/s");
    report.Compare("throughput beside the bare floor", agentRate, Median(bareRates), "lines/s");
    report.Note("agent trace written meanwhile: " + std::to_string(traceLines) + " lines, "
                + std::to_string(trace.size()) + " bytes (" + Fixed(double(traceLines) / double(kBurstRounds * kBurstCount + 1), 2)
                + " lines a ping)");
    report.Target("burst throughput at least " + Fixed(kBurstRatioTarget, 1) + "x the traced baseline's: "
                      + Fixed(agentRate / tracedRate, 3) + "x",
                  agentRate >= kBurstRatioTarget * tracedRate);
}

// The link figures are the cost of a line on the agent's side. On a machine
// of many cores, wake-ups across cores move a round trip by half its length
// from one run to the next (the traced baseline alone: 31 to 53 us), more
// than the differences measured. So this part runs the bench, the agent and
// the baselines (children inherit it) on the one CPU the bench is on, and
// gives the bench its whole set back at the end.
class OneCpu
{
public:
    OneCpu()
    {
        pinned = sched_getaffinity(0, sizeof all, &all) == 0;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(sched_getcpu(), &one);
        pinned = pinned && sched_setaffinity(0, sizeof one, &one) == 0;
    }
    ~OneCpu()
    {
        if (pinned)
            sched_setaffinity(0, sizeof all, &all);
    }
    OneCpu(const OneCpu &) = delete;
    OneCpu &operator=(const OneCpu &) = delete;

private:
    cpu_set_t all;
    bool pinned = false;
};

} // namespace

void RunLinkBench(const BenchSetup &setup, Report &report)
{
    const OneCpu oneCpu;
    Listener listener;
    if (!listener.IsOpen()) {
        report.Failure("cannot listen on 127.0.0.1");
        return;
    }
    MeasureStartup(setup, listener, report, false);
    MeasureStartup(setup, listener, report, true);

    Workspace workspace;
    Peers peers;
    if (!LaunchAgent(peers.agent, setup, listener, workspace)
        || !LaunchBaseline(peers.traced, setup, listener, workspace, "traced")
        || !LaunchBaseline(peers.bare, setup, listener, workspace, "echo")) {
        report.Failure("the agent or a baseline did not connect");
        return;
    }
    MeasurePing(peers, report);
    if (!report.Failed())
        MeasureBurst(peers, workspace, report);
    if (!peers.agent.StopAgent())
        report.Failure("the agent did not stop in order after the link measurements");
    peers.traced.StopBaseline();
    peers.bare.StopBaseline();
}
