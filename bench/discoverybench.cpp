// OS discovery of real test hosts, the agent against its two floors (see
// discoverybench.h). A fresh agent's first round logs in to every host and
// opens its master connections; its later rounds go through them, each
// beside a round of the reuse floor through the same masters; the login
// floor logs in afresh every time, with OpenSSH's default key exchange. The
// rounds alternate, so that all see the same machine load. Then the logins
// of one host's discovery, install and removal, from its sshd's log.
#include "discoverybench.h"

#include "benchhosts.h"

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <fcntl.h>
#include <fstream>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const std::vector<int> kHostCounts = {1, 5, 20, 50};
// From this many hosts on, the later rounds have a target against the reuse floor.
constexpr int kReuseTargetFrom = 20;
constexpr int kRounds = 7;
// Later rounds of each agent, each one beside a round of the reuse floor.
constexpr int kLaterRounds = 3;
constexpr double kRoundSeconds = 120;
// The watcher closes a stopped agent's masters within a second or so.
constexpr double kMastersClosedSeconds = 15;
constexpr double kLoginRatioTarget = 1.1;
constexpr double kReuseRatioTarget = 1.5;
const char kFloorCommand[] = "uname -a; cat /etc/os-release";
const char kDiscovered[] = "d Kestrid 0 \n";

// The real scripts beside the agent, and the settings that keep the
// benchmark's known hosts, locks, master sockets, results and status
// records in its workspace. The records are on, as the console has them.
bool PlaceScripts(const Workspace &workspace)
{
    if (!workspace.PlaceRemoteFiles())
        return false;
    std::error_code error;
    for (const char *dir : {"state", "results", "status"}) {
        std::filesystem::create_directory(workspace.File(dir), error);
        if (error)
            return false;
    }
    setenv("KESTRID_STATE_DIR", workspace.File("state").c_str(), 1);
    setenv("KESTRID_SSH_CONFIG", "/dev/null", 1);
    setenv("KESTRID_RESULT_DIR", workspace.File("results").c_str(), 1);
    setenv("KESTRID_STATUS_DIR", workspace.File("status").c_str(), 1);
    // The masters' sockets under state/run/, where the reuse floor finds them.
    unsetenv("XDG_RUNTIME_DIR");
    return true;
}

// All `count` discoveries sent at once; seconds until the last reply, or -1.
double AgentRound(Link &link, const BenchHosts &hosts, int count)
{
    std::string lines;
    for (int i = 0; i < count; ++i)
        lines += "d Kestrid bench " + hosts.addresses[i] + ' ' + hosts.user + ' ' + hosts.password + '\n';
    const Deadline deadline(kRoundSeconds);
    const BenchClock::time_point start = BenchClock::now();
    if (!link.Send(lines, deadline))
        return -1;
    for (int i = 0; i < count; ++i) {
        std::string reply;
        if (!link.ReadLine(reply, deadline) || reply != kDiscovered)
            return -1;
    }
    return SecondsBetween(start, BenchClock::now());
}

// Starts `arguments` (a program on PATH first) with /dev/null for input and
// output; `passwordLine`, when given, on descriptor 3 through a pipe.
pid_t StartQuiet(const std::vector<std::string> &arguments, const std::string &passwordLine = std::string())
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return -1;
    std::vector<char *> argv;
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[0], 3);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(pipeFds[0]);
    const bool written = pid > 0
        && write(pipeFds[1], passwordLine.data(), passwordLine.size()) == ssize_t(passwordLine.size());
    close(pipeFds[1]);
    return written ? pid : -1;
}

// Seconds from `start` until every child has ended well, or -1.
double WaitAll(BenchClock::time_point start, const std::vector<pid_t> &children)
{
    bool allDone = true;
    for (pid_t child : children)
        allDone = child > 0 && WaitOrKill(child, kRoundSeconds) == 0 && allDone;
    return allDone ? SecondsBetween(start, BenchClock::now()) : -1;
}

// The login floor: `count` bare `sshpass -d 3 ssh` at once, the password on
// an anonymous pipe; seconds until the last ends, or -1.
double LoginFloorRound(const BenchHosts &hosts, int count, const std::string &knownHosts)
{
    const BenchClock::time_point start = BenchClock::now();
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i) {
        children.push_back(StartQuiet({"sshpass", "-d", "3", "ssh", "-F", "/dev/null", "-o",
                                       "StrictHostKeyChecking=accept-new", "-o", "UserKnownHostsFile=" + knownHosts,
                                       "-o", "LogLevel=ERROR", "-l", hosts.user, hosts.addresses[i], kFloorCommand},
                                      hosts.password + '\n'));
    }
    return WaitAll(start, children);
}

// The agent's directory of master sockets (state/run/PID.START).
std::string AgentMasterDir(const Workspace &workspace, pid_t agent)
{
    const std::string prefix = std::to_string(agent) + '.';
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(workspace.File("state/run"), error)) {
        if (entry.path().filename().string().rfind(prefix, 0) == 0)
            return entry.path().string();
    }
    return std::string();
}

std::vector<std::string> MasterSockets(const std::string &dir)
{
    std::vector<std::string> sockets;
    std::error_code error;
    for (const auto &entry : std::filesystem::directory_iterator(dir, error)) {
        if (entry.is_socket(error))
            sockets.push_back(entry.path().string());
    }
    return sockets;
}

// The reuse floor: the same command as the login floor, one session through
// each of the agent's open masters, all at once; seconds, or -1.
double ReuseFloorRound(const BenchHosts &hosts, const std::vector<std::string> &sockets)
{
    const BenchClock::time_point start = BenchClock::now();
    std::vector<pid_t> children;
    for (std::size_t i = 0; i < sockets.size(); ++i) {
        children.push_back(StartQuiet({"ssh", "-F", "/dev/null", "-T", "-o", "ControlMaster=no", "-o",
                                       "ControlPath=" + sockets[i], "-o", "BatchMode=yes", "-o", "LogLevel=ERROR",
                                       "-l", hosts.user, hosts.addresses[i], kFloorCommand}));
    }
    return WaitAll(start, children);
}

// A stopped agent's masters are closed by its watcher; the next round waits
// for that, so that their ending does not fall into its measurement.
void WaitForMastersClosed(const std::string &dir)
{
    const Deadline deadline(kMastersClosedSeconds);
    std::error_code error;
    while (!dir.empty() && std::filesystem::exists(dir, error) && !deadline.Expired())
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
}

double Median(std::vector<double> samples)
{
    return Quantile(std::move(samples), 0.5);
}

struct CountFigures
{
    std::vector<double> first, later, loginFloor, reuseFloor; // ms
    // This machine's CPU (user + system) per run, a round's mean: a later
    // run's (the agent's waited-for children: the script, its helper and
    // what they start) and the reuse floor's own ssh client's.
    std::vector<double> laterCpu, reuseCpu; // ms
};

// CPU ms of the waited-for children of process `pid` (cutime + cstime).
double ChildrenCpuMs(pid_t pid)
{
    std::ifstream file("/proc/" + std::to_string(pid) + "/stat");
    std::string stat((std::istreambuf_iterator<char>(file)), std::istreambuf_iterator<char>());
    const std::size_t close = stat.rfind(") ");
    if (close == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(close + 2));
    std::string field;
    double ticks = 0;
    // Fields 3.. after the name: cutime and cstime are the 14th and 15th of them.
    for (int index = 0; index < 15 && fields >> field; ++index) {
        if (index >= 13)
            ticks += std::stod(field);
    }
    return ticks * 1000.0 / double(sysconf(_SC_CLK_TCK));
}

// CPU ms of this process's waited-for children.
double OwnChildrenCpuMs()
{
    rusage usage {};
    getrusage(RUSAGE_CHILDREN, &usage);
    const auto ms = [](const timeval &t) { return double(t.tv_sec) * 1000.0 + double(t.tv_usec) / 1000.0; };
    return ms(usage.ru_utime) + ms(usage.ru_stime);
}

// One fresh agent: its first round, its later rounds each beside a reuse
// floor round, then the login floor. False when anything failed.
bool MeasureRound(const BenchSetup &setup, const Listener &listener, const Workspace &workspace,
                  const BenchHosts &hosts, int count, const std::string &knownHosts, CountFigures &figures)
{
    std::string masterDir;
    bool measured = false;
    {
        LaunchedPeer agent;
        if (!LaunchAgent(agent, setup, listener, workspace))
            return false;
        const double first = AgentRound(agent.Connection(), hosts, count);
        masterDir = AgentMasterDir(workspace, agent.Pid());
        const std::vector<std::string> sockets = MasterSockets(masterDir);
        measured = first >= 0 && int(sockets.size()) == count;
        if (measured)
            figures.first.push_back(first * 1000);
        for (int round = 0; measured && round < kLaterRounds; ++round) {
            const double agentCpu = ChildrenCpuMs(agent.Pid());
            const double later = AgentRound(agent.Connection(), hosts, count);
            const double agentCpuAfter = ChildrenCpuMs(agent.Pid());
            const double floorCpu = OwnChildrenCpuMs();
            const double reuse = ReuseFloorRound(hosts, sockets);
            const double floorCpuAfter = OwnChildrenCpuMs();
            measured = later >= 0 && reuse >= 0 && agentCpu >= 0 && agentCpuAfter >= 0;
            figures.later.push_back(later * 1000);
            figures.reuseFloor.push_back(reuse * 1000);
            figures.laterCpu.push_back((agentCpuAfter - agentCpu) / count);
            figures.reuseCpu.push_back((floorCpuAfter - floorCpu) / count);
        }
        measured = agent.StopAgent() && measured;
    }
    WaitForMastersClosed(masterDir);
    const double login = LoginFloorRound(hosts, count, knownHosts);
    figures.loginFloor.push_back(login * 1000);
    return measured && login >= 0;
}

void ReportCount(Report &report, int count, const CountFigures &figures)
{
    const std::string hostsText = std::to_string(count) + (count == 1 ? " host" : " hosts");
    const double firstMs = Median(figures.first), laterMs = Median(figures.later);
    const double loginMs = Median(figures.loginFloor), reuseMs = Median(figures.reuseFloor);
    report.Compare(hostsText + ", first round against the login floor", firstMs, loginMs, "ms");
    report.Compare(hostsText + ", later round against the reuse floor", laterMs, reuseMs, "ms");
    report.Note(hostsText + ": reuse floor " + Fixed(reuseMs / loginMs, 2) + "x the login floor, later round "
                + Fixed(laterMs / loginMs, 2) + 'x');
    report.Target(hostsText + ", first round within " + Fixed(kLoginRatioTarget, 1) + "x the login floor: "
                      + Fixed(firstMs / loginMs, 2) + 'x',
                  firstMs <= kLoginRatioTarget * loginMs);
    // The mean of all rounds: the kernel counts a child's CPU in clock ticks (10 ms),
    // so that one round of few hosts says little on its own.
    const auto mean = [](const std::vector<double> &samples) {
        double sum = 0;
        for (double sample : samples)
            sum += sample;
        return samples.empty() ? 0 : sum / double(samples.size());
    };
    const double laterCpuMs = mean(figures.laterCpu), reuseCpuMs = mean(figures.reuseCpu);
    report.Compare(hostsText + ", this machine's CPU per later run against the reuse floor's ssh client", laterCpuMs,
                   reuseCpuMs, "ms");
    report.Target(hostsText + ", CPU per later run below the reuse floor's ssh client: " + Fixed(laterCpuMs, 1) + " ms against "
                      + Fixed(reuseCpuMs, 1) + " ms",
                  laterCpuMs < reuseCpuMs);
    if (count >= kReuseTargetFrom) {
        report.Target(hostsText + ", later round within " + Fixed(kReuseRatioTarget, 1) + "x the reuse floor: "
                          + Fixed(laterMs / reuseMs, 2) + 'x',
                      laterMs <= kReuseRatioTarget * reuseMs);
    }
}

// A discovery, an install and a removal of host 0 by one agent: its logins.
int LifecycleLogins(const BenchSetup &setup, const Listener &listener, const Workspace &workspace,
                    const BenchHosts &hosts, std::string &reply)
{
    LaunchedPeer agent;
    if (!workspace.WriteScript("svc.sh", "exec sleep 1000\n") || !LaunchAgent(agent, setup, listener, workspace))
        return -1;
    const int before = hosts.Logins(0);
    const std::string target = hosts.addresses[0] + ' ' + hosts.user + ' ' + hosts.password;
    const Deadline deadline(kRoundSeconds);
    bool answered = agent.Connection().Send("d Kestrid bench " + target + '\n', deadline)
        && agent.Connection().ReadLine(reply, deadline) && reply == kDiscovered;
    answered = answered && agent.Connection().Send("d InstallService bench " + target + " svc.sh Svc start 0 0\n", deadline)
        && agent.Connection().ReadLine(reply, deadline) && reply == "d InstallService 0 \n";
    // One removal for each description of the host: the discovery's and the install's.
    answered = answered && agent.Connection().Send("d RemoveService 0\n", deadline);
    for (int i = 0; i < 2; ++i)
        answered = answered && agent.Connection().ReadLine(reply, deadline) && reply == "d RemoveService 0 \n";
    const int logins = hosts.Logins(0) - before;
    return agent.StopAgent() && answered ? logins : -1;
}

} // namespace

void RunDiscoveryBench(const BenchSetup &setup, Report &report)
{
    const int most = *std::max_element(kHostCounts.begin(), kHostCounts.end());
    report.Section("OS discovery of 1, 5, 20 and 50 real test hosts at once, agent + quilm0.sh (status records on): "
                   "a fresh agent's first round against the login floor (bare parallel sshpass ssh HOST '"
                   + std::string(kFloorCommand) + "'), its later rounds against the reuse floor (the same command "
                   "through its open masters); " + std::to_string(kRounds) + " agents a count, "
                   + std::to_string(kLaterRounds) + " later rounds each, taking turns, medians");
    Workspace workspace;
    BenchHosts hosts(workspace.File("hosts"), most);
    if (hosts.addresses.empty()) {
        report.Failure("discovery: the test hosts did not start (root and openssh-server needed)");
        return;
    }
    Listener listener;
    const std::string knownHosts = workspace.File("floor_known_hosts");
    if (!PlaceScripts(workspace)) {
        report.Failure("discovery: the real scripts could not be placed");
        return;
    }
    // Both sides record the hosts' keys first.
    {
        LaunchedPeer agent;
        if (!LaunchAgent(agent, setup, listener, workspace) || AgentRound(agent.Connection(), hosts, most) < 0
            || LoginFloorRound(hosts, most, knownHosts) < 0 || !agent.StopAgent()) {
            report.Failure("discovery: the first round failed");
            return;
        }
    }
    for (int count : kHostCounts) {
        CountFigures figures;
        for (int round = 0; round < kRounds; ++round) {
            if (!MeasureRound(setup, listener, workspace, hosts, count, knownHosts, figures)) {
                report.Failure("discovery of " + std::to_string(count) + " hosts: a login, a reply or a floor failed");
                return;
            }
        }
        ReportCount(report, count, figures);
    }
    std::string reply;
    const int logins = LifecycleLogins(setup, listener, workspace, hosts, reply);
    if (logins < 0)
        report.Failure("discovery: the discovery, install and removal of one host failed (last reply: " + reply + ')');
    else
        report.Target("discovery, install and removal of one host: " + std::to_string(logins) + " login(s), target 1",
                      logins == 1);
}
