// OS discovery of real test hosts, the agent against the bare ssh floor
// (see discoverybench.h). A fresh agent's first round logs in to every host
// (and opens its master connections), its second round goes through them;
// the floor logs in afresh every time, with OpenSSH's default key exchange.
// The rounds alternate, so that all see the same machine load. Then the
// logins of one host's discovery, install and removal, from its sshd's log.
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
constexpr double kLaterRoundRatioTarget = 0.25;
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
        // A name may stand in a folder (the target-side programs in target/).
        const std::filesystem::path destination = workspace.File(name);
        std::filesystem::create_directories(destination.parent_path(), error);
        if (!error)
            std::filesystem::copy_file(std::string(KESTRID_SCRIPTS_DIR) + '/' + name, destination, error);
        if (error)
            return false;
    }
    std::filesystem::create_directory(workspace.File("state"), error);
    setenv("KESTRID_STATE_DIR", workspace.File("state").c_str(), 1);
    setenv("KESTRID_SSH_CONFIG", "/dev/null", 1);
    // The results stay in the workspace, not in the user's data directory.
    std::filesystem::create_directory(workspace.File("results"), error);
    setenv("KESTRID_RESULT_DIR", workspace.File("results").c_str(), 1);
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

// The logins host `index`'s sshd has accepted so far.
int Logins(const std::string &hostsDir, int index)
{
    std::ifstream log(hostsDir + "/host" + std::to_string(index + 1) + "/sshd.log");
    std::string line;
    int count = 0;
    while (std::getline(log, line))
        count += line.find("Accepted ") != std::string::npos;
    return count;
}

// A discovery, an install and a removal of host 0 by one agent: its logins.
int LifecycleLogins(const BenchSetup &setup, const Listener &listener, const Workspace &workspace,
                    const BenchHosts &hosts, const std::string &hostsDir, std::string &reply)
{
    LaunchedPeer agent;
    if (!workspace.WriteScript("svc.sh", "exec sleep 1000\n") || !LaunchAgent(agent, setup, listener, workspace))
        return -1;
    const int before = Logins(hostsDir, 0);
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
    const int logins = Logins(hostsDir, 0) - before;
    return agent.StopAgent() && answered ? logins : -1;
}

} // namespace

void RunDiscoveryBench(const BenchSetup &setup, Report &report)
{
    const int most = *std::max_element(kHostCounts.begin(), kHostCounts.end());
    report.Section("OS discovery of 1, 5 and 20 real test hosts at once, agent + quilm0.sh (a fresh agent's first "
                   "round, then its second through its master connections) against bare parallel sshpass ssh HOST '"
                   + std::string(kFloorCommand) + "', " + std::to_string(kRounds)
                   + " alternating rounds each, medians");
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
            || FloorRound(hosts, most, knownHosts) < 0 || !agent.StopAgent()) {
            report.Failure("discovery: the first round failed");
            return;
        }
    }
    for (int count : kHostCounts) {
        std::vector<double> firstSeconds, laterSeconds, floorSeconds;
        for (int round = 0; round < kRounds; ++round) {
            LaunchedPeer agent;
            if (!LaunchAgent(agent, setup, listener, workspace)) {
                report.Failure("discovery: the agent did not start with the real scripts");
                return;
            }
            const double first = AgentRound(agent.Connection(), hosts, count);
            const double later = AgentRound(agent.Connection(), hosts, count);
            const double bare = FloorRound(hosts, count, knownHosts);
            if (first < 0 || later < 0 || bare < 0 || !agent.StopAgent()) {
                report.Failure("discovery of " + std::to_string(count) + " hosts: a login or a reply failed");
                return;
            }
            firstSeconds.push_back(first * 1000);
            laterSeconds.push_back(later * 1000);
            floorSeconds.push_back(bare * 1000);
        }
        const double firstMs = Median(firstSeconds), laterMs = Median(laterSeconds), floorMs = Median(floorSeconds);
        report.Compare(std::to_string(count) + " hosts, first round", firstMs, floorMs, "ms");
        report.Compare(std::to_string(count) + " hosts, later round", laterMs, floorMs, "ms");
        if (count == most) {
            report.Target(std::to_string(count) + " hosts, first round within " + Fixed(kFloorRatioTarget, 1)
                              + "x the floor: " + Fixed(firstMs / floorMs, 2) + 'x',
                          firstMs <= kFloorRatioTarget * floorMs);
        }
        report.Target(std::to_string(count) + " hosts, later round within " + Fixed(kLaterRoundRatioTarget, 2)
                          + "x the floor: " + Fixed(laterMs / floorMs, 2) + 'x',
                      laterMs <= kLaterRoundRatioTarget * floorMs);
    }
    std::string reply;
    const int logins = LifecycleLogins(setup, listener, workspace, hosts, workspace.File("hosts"), reply);
    if (logins < 0)
        report.Failure("discovery: the discovery, install and removal of one host failed (last reply: " + reply + ')');
    else
        report.Target("discovery, install and removal of one host: " + std::to_string(logins) + " login(s), target 1",
                      logins == 1);
}
