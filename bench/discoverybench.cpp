// OS discovery of real test hosts, the agent against the bare ssh floor
// (see discoverybench.h). Both sides log in afresh for every host and round,
// with OpenSSH's default key exchange; the rounds alternate, so that both
// see the same machine load.
#include "discoverybench.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const std::vector<int> kHostCounts = {1, 5, 20};
constexpr int kRounds = 7;
constexpr double kRoundSeconds = 120;
constexpr double kFloorRatioTarget = 1.2;
const char kFloorCommand[] = "uname -a; cat /etc/os-release";
const char kDiscovered[] = "d Kestrid 0 \n";

// The fixture's hosts for the life of the object (they also end by
// themselves should the benchmark die).
class BenchHosts
{
public:
    BenchHosts(const std::string &dir, int count) : dir(dir)
    {
        setenv("KESTRID_TEST_HOSTS_OWNER", std::to_string(getpid()).c_str(), 1);
        std::FILE *output = popen(("bash '" KESTRID_TESTHOSTS_SCRIPT "' start '" + dir + "' "
                                   + std::to_string(count)).c_str(), "r");
        if (!output)
            return;
        char line[256];
        while (std::fgets(line, sizeof line, output)) {
            std::istringstream fields(line);
            int index = 0;
            std::string address;
            if (fields >> index >> address)
                addresses.push_back(address);
        }
        if (pclose(output) != 0 || int(addresses.size()) != count)
            addresses.clear();
        user = Read("users/LOGIN_USER");
        password = Read("users/LOGIN_PASSWORD");
    }
    ~BenchHosts() { std::system(("bash '" KESTRID_TESTHOSTS_SCRIPT "' stop '" + dir + "'").c_str()); }
    BenchHosts(const BenchHosts &) = delete;
    BenchHosts &operator=(const BenchHosts &) = delete;

    std::vector<std::string> addresses;
    std::string user;
    std::string password;

private:
    std::string Read(const std::string &name) const
    {
        std::ifstream file(dir + '/' + name);
        std::stringstream text;
        text << file.rdbuf();
        return text.str();
    }
    std::string dir;
};

// The real scripts beside the agent, and the settings that keep the
// benchmark's known hosts and locks in its workspace.
bool PlaceScripts(const Workspace &workspace)
{
    std::istringstream names(KESTRID_REMOTE_FILES);
    std::string name;
    std::error_code error;
    while (std::getline(names, name, ':')) {
        // Some live in a subdirectory (target/).
        std::filesystem::create_directories(std::filesystem::path(workspace.File(name)).parent_path(), error);
        std::filesystem::copy_file(std::string(KESTRID_SCRIPTS_DIR) + '/' + name, workspace.File(name), error);
        if (error)
            return false;
    }
    std::filesystem::create_directory(workspace.File("state"), error);
    setenv("KESTRID_STATE_DIR", workspace.File("state").c_str(), 1);
    setenv("KESTRID_SSH_CONFIG", "/dev/null", 1);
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

// One bare `sshpass -d 3 ssh` with the password on an anonymous pipe.
pid_t StartFloorLogin(const BenchHosts &hosts, const std::string &address, const std::string &knownHosts)
{
    int pipeFds[2];
    if (pipe(pipeFds) != 0)
        return -1;
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(pipeFds[0], 3);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 0);
        dup2(null, 1);
        const std::string knownHostsOption = "UserKnownHostsFile=" + knownHosts;
        execlp("sshpass", "sshpass", "-d", "3", "ssh", "-F", "/dev/null", "-o", "StrictHostKeyChecking=accept-new",
               "-o", knownHostsOption.c_str(), "-o", "LogLevel=ERROR", "-l", hosts.user.c_str(), address.c_str(),
               kFloorCommand, static_cast<char *>(nullptr));
        _exit(127);
    }
    close(pipeFds[0]);
    const std::string line = hosts.password + '\n';
    const bool written = write(pipeFds[1], line.data(), line.size()) == ssize_t(line.size());
    close(pipeFds[1]);
    return written ? pid : -1;
}

// `count` bare logins at once; seconds until the last ends, or -1.
double FloorRound(const BenchHosts &hosts, int count, const std::string &knownHosts)
{
    const BenchClock::time_point start = BenchClock::now();
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i)
        children.push_back(StartFloorLogin(hosts, hosts.addresses[i], knownHosts));
    bool allDone = true;
    for (pid_t child : children)
        allDone = child > 0 && WaitOrKill(child, kRoundSeconds) == 0 && allDone;
    return allDone ? SecondsBetween(start, BenchClock::now()) : -1;
}

double Median(std::vector<double> samples)
{
    return Quantile(std::move(samples), 0.5);
}

} // namespace

void RunDiscoveryBench(const BenchSetup &setup, Report &report)
{
    const int most = *std::max_element(kHostCounts.begin(), kHostCounts.end());
    report.Section("OS discovery of 1, 5 and 20 real test hosts at once, agent + quilm0.sh against bare parallel "
                   "sshpass ssh HOST '" + std::string(kFloorCommand) + "', " + std::to_string(kRounds)
                   + " alternating rounds each, medians");
    Workspace workspace;
    BenchHosts hosts(workspace.File("hosts"), most);
    if (hosts.addresses.empty()) {
        report.Failure("discovery: the test hosts did not start (root and openssh-server needed)");
        return;
    }
    Listener listener;
    LaunchedPeer agent;
    if (!PlaceScripts(workspace) || !LaunchAgent(agent, setup, listener, workspace)) {
        report.Failure("discovery: the agent did not start with the real scripts");
        return;
    }
    const std::string knownHosts = workspace.File("floor_known_hosts");
    // Both sides record the hosts' keys first.
    if (AgentRound(agent.Connection(), hosts, most) < 0 || FloorRound(hosts, most, knownHosts) < 0) {
        report.Failure("discovery: the first round failed");
        return;
    }
    for (int count : kHostCounts) {
        std::vector<double> agentSeconds, floorSeconds;
        for (int round = 0; round < kRounds; ++round) {
            const double viaAgent = AgentRound(agent.Connection(), hosts, count);
            const double bare = FloorRound(hosts, count, knownHosts);
            if (viaAgent < 0 || bare < 0) {
                report.Failure("discovery of " + std::to_string(count) + " hosts: a login or a reply failed");
                return;
            }
            agentSeconds.push_back(viaAgent * 1000);
            floorSeconds.push_back(bare * 1000);
        }
        const double agentMs = Median(agentSeconds), floorMs = Median(floorSeconds);
        report.Compare(std::to_string(count) + " hosts, wall time", agentMs, floorMs, "ms");
        if (count == most)
            report.Target(std::to_string(count) + " hosts within " + Fixed(kFloorRatioTarget, 1)
                              + "x the floor: " + Fixed(agentMs / floorMs, 2) + 'x',
                          agentMs <= kFloorRatioTarget * floorMs);
    }
    if (!agent.StopAgent())
        report.Failure("discovery: the agent did not stop in order");
}
