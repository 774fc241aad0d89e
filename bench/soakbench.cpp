// The soak (see soakbench.h). Ten rounds, each a pipelined burst of 100,000
// pings and 1,000 installs sent at once (more than run at a time, so that
// the queue fills and drains); every answer is checked, none may be lost.
// After each round the agent's VmRSS, VmHWM and open descriptors are read:
// a long-lived agent must hold them flat.
#include "soakbench.h"

#include <dirent.h>

#include <string>
#include <vector>

namespace {

constexpr int kRounds = 10;
constexpr std::size_t kPingsPerRound = 100000;
constexpr int kInstallsPerRound = 1000;
constexpr double kRoundSeconds = 300;
// Flat: what the rounds after the first may add.
constexpr long kGrowthTargetKiB = 1024;

const char kPing[] = "i ping\n";
const char kInstall[] = "d InstallService t 127.0.0.1 u p e n start 0\n";
const char kInstallDone[] = "d InstallService 0 \n";

int OpenDescriptors(pid_t pid)
{
    DIR *directory = opendir(("/proc/" + std::to_string(pid) + "/fd").c_str());
    if (!directory)
        return -1;
    int count = 0;
    while (const dirent *entry = readdir(directory)) {
        if (entry->d_name[0] != '.')
            ++count;
    }
    closedir(directory);
    return count;
}

// The installs of one round, sent at once; true when each was answered by
// its success reply.
bool InstallBurst(Link &link)
{
    const Deadline deadline(kRoundSeconds);
    std::string burst;
    for (int i = 0; i < kInstallsPerRound; ++i)
        burst += kInstall;
    if (!link.Send(burst, deadline))
        return false;
    std::string reply;
    for (int i = 0; i < kInstallsPerRound; ++i) {
        if (!link.ReadLine(reply, deadline) || reply != kInstallDone)
            return false;
    }
    return true;
}

struct RoundFigures
{
    MemoryFigures memory;
    int descriptors = -1;
};

} // namespace

void RunSoakBench(const BenchSetup &setup, Report &report)
{
    report.Section("Soak: one agent, " + std::to_string(kRounds) + " rounds of " + std::to_string(kPingsPerRound)
                   + " pipelined pings and " + std::to_string(kInstallsPerRound) + " installs sent at once");
    Listener listener;
    Workspace workspace;
    LaunchedPeer agent;
    if (!listener.IsOpen() || !workspace.WriteScript("Varnholt.sh", "exit 0\n")
        || !LaunchAgent(agent, setup, listener, workspace)) {
        report.Failure("soak: the agent did not connect");
        return;
    }
    std::vector<RoundFigures> rounds;
    const BenchClock::time_point start = BenchClock::now();
    for (int round = 0; round < kRounds; ++round) {
        if (!agent.Connection().EchoBurst(kPing, kPingsPerRound, Deadline(kRoundSeconds))) {
            report.Failure("soak: round " + std::to_string(round + 1) + ": a ping answer was wrong or missing");
            return;
        }
        if (!InstallBurst(agent.Connection())) {
            report.Failure("soak: round " + std::to_string(round + 1) + ": an install answer was wrong or missing");
            return;
        }
        const RoundFigures figures{ReadMemory(agent.Pid()), OpenDescriptors(agent.Pid())};
        rounds.push_back(figures);
        report.Note("round " + std::to_string(round + 1) + ": VmRSS " + std::to_string(figures.memory.residentKiB)
                    + " KiB, VmHWM " + std::to_string(figures.memory.peakKiB) + " KiB, "
                    + std::to_string(figures.descriptors) + " open descriptors");
    }
    const double seconds = SecondsBetween(start, BenchClock::now());
    report.Figure("soak took", seconds, "s");
    report.Note("answers: " + std::to_string(std::size_t(kRounds) * kPingsPerRound) + " pings and "
                + std::to_string(kRounds * kInstallsPerRound) + " installs, none lost");
    const RoundFigures &first = rounds.front();
    const RoundFigures &last = rounds.back();
    const long residentGrowth = last.memory.residentKiB - first.memory.residentKiB;
    const long peakGrowth = last.memory.peakKiB - first.memory.peakKiB;
    // Resident memory is what a long life must hold flat; the peak also
    // moves with how the allocator lays out each round's burst.
    report.Note("VmHWM +" + std::to_string(peakGrowth) + " KiB after the first round");
    report.Target("memory flat after the first round (VmRSS under +1 MiB): +" + std::to_string(residentGrowth)
                      + " KiB",
                  first.memory.residentKiB > 0 && residentGrowth < kGrowthTargetKiB);
    // A run that has just answered may still be closing its pipes, so one
    // reading can be a descriptor or two above the rest: flat means no growth.
    report.Target("open descriptors flat: " + std::to_string(first.descriptors) + " after the first round, "
                      + std::to_string(last.descriptors) + " after the last",
                  first.descriptors > 0 && last.descriptors <= first.descriptors);
    if (!agent.StopAgent())
        report.Failure("soak: the agent did not stop in order");
}
