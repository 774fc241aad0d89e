// Script runs under load (see scriptbench.h). Each measurement has an agent
// of its own, so that one's history does not colour another's figures. The
// control script only exits: what is measured is the agent's share.
#include "scriptbench.h"

#include "Common/protocol.h"

#include "runentries.h"

#include <vector>

namespace {

constexpr int kLatencyWarmRuns = 20;
constexpr int kLatencyRuns = 300;
constexpr int kMemoryRuns = 10000;
constexpr double kMemorySeconds = 300;
constexpr double kReplySeconds = 10;
constexpr double kStopSeconds = 30;
constexpr double kEndSeconds = 5;
constexpr double kLatencyRatioTarget = 1.5;
constexpr long kGrowthTargetKiB = 1024;
constexpr double kStopCpuTargetMs = 50;

const char kScript[] = "Varnholt.sh";
const char kScriptBody[] = "exit 0\n";
const char kInstall[] = "d InstallService t 127.0.0.1 u p e n start 0\n";
const char kInstallDone[] = "d InstallService 0 \n";
const char kRemoveWithReboot[] = "d RemoveService 1 0 msg\n";
const char kRemoveDone[] = "d RemoveService 0 \n";
const char kRebootDone[] = "RebootServerFinished 0 \n";
const char kStop[] = "i stop\n";
const char kStopped[] = "i stop 0\n";
const char kUnconfirmed[] = "Unconfirmed shutdown of 127.0.0.1";

// What the agent adds to its own environment for the install run above.
const StringList kInstallEntries = RunEntries::Install("127.0.0.1", "u", "p", "e", "n", "start", "0", "", "", "");

// One install run answered by its success reply; seconds from the request.
double Install(Link &link)
{
    const Deadline deadline(kReplySeconds);
    const BenchClock::time_point start = BenchClock::now();
    std::string reply;
    if (!link.Send(kInstall, deadline) || !link.ReadLine(reply, deadline) || reply != kInstallDone)
        return -1;
    return SecondsBetween(start, BenchClock::now());
}

// A fresh agent in a workspace whose control script only exits.
bool StartAgent(LaunchedPeer &agent, const BenchSetup &setup, const Listener &listener,
                const Workspace &workspace)
{
    return workspace.WriteScript(kScript, kScriptBody) && LaunchAgent(agent, setup, listener, workspace);
}

void MeasureLatency(const BenchSetup &setup, const Listener &listener, Report &report)
{
    report.Section("Install run, request to reply, against posix_spawn + waitpid of the same script, "
                   + std::to_string(kLatencyRuns) + " runs each");
    Workspace workspace;
    LaunchedPeer agent;
    if (!StartAgent(agent, setup, listener, workspace)) {
        report.Failure("latency: the agent did not connect");
        return;
    }
    StringList environment = AgentEnvironment(kInstallEntries);
    std::vector<char *> envp;
    for (std::string &entry : environment)
        envp.push_back(entry.data());
    envp.push_back(nullptr);
    const std::string script = workspace.File(kScript);

    std::vector<double> agentMicros, bareMicros;
    for (int run = 0; run < kLatencyWarmRuns + kLatencyRuns; ++run) {
        const double agentSeconds = Install(agent.Connection());
        const double bareSeconds = SpawnAndWait(script, envp.data());
        if (agentSeconds < 0 || bareSeconds < 0) {
            report.Failure(std::string("latency: run ") + std::to_string(run) + (agentSeconds < 0 ? " of the agent" : " of the bare spawn")
                           + " did not end with exit code 0 in time");
            return;
        }
        if (run >= kLatencyWarmRuns) {
            agentMicros.push_back(agentSeconds * 1e6);
            bareMicros.push_back(bareSeconds * 1e6);
        }
    }
    const double ratio = Quantile(agentMicros, 0.5) / Quantile(bareMicros, 0.5);
    report.Compare("p50", Quantile(agentMicros, 0.5), Quantile(bareMicros, 0.5), "us");
    report.Compare("p99", Quantile(agentMicros, 0.99), Quantile(bareMicros, 0.99), "us");
    report.Target("install spawn-to-reply p50 within " + Fixed(kLatencyRatioTarget, 1) + "x a bare spawn: "
                      + Fixed(ratio, 3) + "x",
                  ratio <= kLatencyRatioTarget);
    if (!agent.StopAgent())
        report.Failure("latency: the agent did not stop in order");
}

void MeasureMemory(const BenchSetup &setup, const Listener &listener, Report &report)
{
    report.Section("Agent memory before and after " + std::to_string(kMemoryRuns) + " sequential install runs");
    Workspace workspace;
    LaunchedPeer agent;
    if (!StartAgent(agent, setup, listener, workspace) || Install(agent.Connection()) < 0) {
        report.Failure("memory: the agent did not connect or did not answer its first install");
        return;
    }
    const MemoryFigures before = ReadMemory(agent.Pid());
    const Deadline deadline(kMemorySeconds);
    const BenchClock::time_point start = BenchClock::now();
    int runs = 0;
    while (runs < kMemoryRuns && !deadline.Expired() && Install(agent.Connection()) >= 0)
        ++runs;
    const double seconds = SecondsBetween(start, BenchClock::now());
    const MemoryFigures after = ReadMemory(agent.Pid());
    if (runs < kMemoryRuns) {
        report.Failure("memory: only " + std::to_string(runs) + " install runs answered within "
                       + Fixed(kMemorySeconds, 0) + " s");
        return;
    }
    const long peakGrowth = after.peakKiB - before.peakKiB;
    const long residentGrowth = after.residentKiB - before.residentKiB;
    report.Note("VmHWM " + std::to_string(before.peakKiB) + " -> " + std::to_string(after.peakKiB) + " KiB (+"
                + std::to_string(peakGrowth) + "), VmRSS " + std::to_string(before.residentKiB) + " -> "
                + std::to_string(after.residentKiB) + " KiB (+" + std::to_string(residentGrowth) + ")");
    report.Figure("install runs", double(runs) / seconds, "a second, sequential");
    report.Target("memory growth under 1 MiB: VmHWM +" + std::to_string(peakGrowth) + " KiB, VmRSS +"
                      + std::to_string(residentGrowth) + " KiB",
                  before.peakKiB > 0 && peakGrowth < kGrowthTargetKiB && residentGrowth < kGrowthTargetKiB);
    if (!agent.StopAgent())
        report.Failure("memory: the agent did not stop in order");
}

// The removal with reboot answers twice, in either order.
bool RemoveWithReboot(Link &link)
{
    const Deadline deadline(kReplySeconds);
    std::string first, second;
    if (!link.Send(kRemoveWithReboot, deadline) || !link.ReadLine(first, deadline) || !link.ReadLine(second, deadline))
        return false;
    return (first == kRemoveDone && second == kRebootDone) || (first == kRebootDone && second == kRemoveDone);
}

void MeasureStop(const BenchSetup &setup, const Listener &listener, Report &report)
{
    report.Section("Agent CPU time during an unconfirmed stop (the check never answers 77)");
    Workspace workspace;
    LaunchedPeer agent;
    if (!StartAgent(agent, setup, listener, workspace) || Install(agent.Connection()) < 0
        || !RemoveWithReboot(agent.Connection())) {
        report.Failure("stop: install and removal with reboot were not answered");
        return;
    }
    const double cpuBefore = ReadCpuSeconds(agent.Pid());
    const double runBefore = ReadRunSeconds(agent.Pid());
    const Deadline deadline(kStopSeconds);
    const BenchClock::time_point start = BenchClock::now();
    std::string reply;
    if (!agent.Connection().Send(kStop, deadline) || !agent.Connection().ReadLine(reply, deadline)
        || reply != kStopped) {
        report.Failure("stop: \"i stop 0\" did not come within " + Fixed(kStopSeconds, 0) + " s");
        return;
    }
    const double seconds = SecondsBetween(start, BenchClock::now());
    // Read once the agent has ended, before it is reaped: its whole stop.
    const bool ended = WaitForEndUnreaped(agent.Pid(), kEndSeconds);
    const double cpuAfter = ReadCpuSeconds(agent.Pid());
    const double runAfter = ReadRunSeconds(agent.Pid());
    if (!ended || !agent.Reap(kEndSeconds)) {
        report.Failure("stop: the agent did not end with status 0");
        return;
    }
    if (workspace.Read(Protocol::kTraceFileName).find(kUnconfirmed) == std::string::npos)
        report.Failure("stop: the trace does not show the unconfirmed shutdown");
    if (cpuBefore < 0 || cpuAfter < 0) {
        report.Failure("stop: /proc/<pid>/stat could not be read");
        return;
    }
    const double cpuMs = (cpuAfter - cpuBefore) * 1e3;
    report.Figure("stop took", seconds, "s");
    report.Figure("agent CPU (utime+stime, /proc/<pid>/stat, 10 ms ticks)", cpuMs, "ms");
    // The ticks are coarse: the scheduler's own account backs the verdict.
    const bool runKnown = runBefore >= 0 && runAfter >= 0;
    const double runMs = (runAfter - runBefore) * 1e3;
    if (runKnown)
        report.Figure("agent CPU (scheduler run time, /proc/<pid>/task/*/schedstat)", runMs, "ms");
    report.Target("CPU during the ten-second unconfirmed stop under 50 ms: " + Fixed(cpuMs, 0) + " ms"
                      + (runKnown ? " (run time " + Fixed(runMs, 1) + " ms)" : std::string()),
                  cpuMs < kStopCpuTargetMs && (!runKnown || runMs < kStopCpuTargetMs));
}

} // namespace

void RunScriptBench(const BenchSetup &setup, Report &report)
{
    Listener listener;
    if (!listener.IsOpen()) {
        report.Failure("cannot listen on 127.0.0.1");
        return;
    }
    MeasureLatency(setup, listener, report);
    MeasureMemory(setup, listener, report);
    MeasureStop(setup, listener, report);
}
