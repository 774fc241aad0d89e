// The install and removal sessions of the console against their floor (see
// servicebench.h). Each round runs, one after the other on the same hosts:
// the floor's install and removal, the console's install session, its
// removal session, and the session that does both; medians over the rounds.
#include "servicebench.h"

#include "benchhosts.h"
#include "children.h"
#include "timing.h"
#include "workspace.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fcntl.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const std::vector<int> kHostCounts = {20, 50};
constexpr int kRounds = 3;
constexpr double kSessionSeconds = 300;
constexpr double kRemovalRatioTarget = 1.2;
constexpr double kInstallRatioTarget = 1.5;
const char kService[] = "BenchSvc";
const char kFloorInstall[] =
    "sudo -S -k -p '' sh -c 'mkdir -p /opt/tarvo/FloorSvc && cp /bin/true /opt/tarvo/FloorSvc/svc && "
    "printf \"[Service]\\nExecStart=/opt/tarvo/FloorSvc/svc\\n[Install]\\nWantedBy=multi-user.target\\n\" "
    ">/etc/systemd/system/FloorSvc.service && systemctl daemon-reload && systemctl enable FloorSvc.service && "
    "systemctl start FloorSvc.service'";
const char kFloorRemove[] =
    "sudo -S -k -p '' sh -c 'systemctl stop FloorSvc.service; systemctl disable FloorSvc.service; "
    "rm -rf /opt/tarvo/FloorSvc /etc/systemd/system/FloorSvc.service; systemctl daemon-reload'";

// The scripts beside the console's agent, the inventory of the first
// `most` hosts in the group "bench", the password file, the service.
bool Prepare(const Workspace &workspace, const BenchHosts &hosts)
{
    if (!workspace.PlaceRemoteFiles())
        return false;
    std::error_code error;
    for (const char *dir : {"state", "out", "tmp"}) {
        std::filesystem::create_directory(workspace.File(dir), error);
        if (error)
            return false;
    }
    std::filesystem::permissions(workspace.File("out"), std::filesystem::perms::owner_all, error);
    std::ofstream password(workspace.File("pw"));
    password << hosts.password << '\n';
    password.close();
    std::filesystem::permissions(workspace.File("pw"), std::filesystem::perms::owner_read | std::filesystem::perms::owner_write,
                                 error);
    return workspace.WriteScript("svc.sh", "exec sleep 1000\n") && !error;
}

bool WriteInventory(const Workspace &workspace, const BenchHosts &hosts, int count)
{
    std::ofstream inventory(workspace.File("bench.ini"));
    inventory << "[bench]\n";
    for (int i = 0; i < count; ++i)
        inventory << "h" << i << " ansible_host=" << hosts.addresses[i] << " ansible_user=" << hosts.user << '\n';
    return bool(inventory);
}

// One console session of `commands`; seconds to its end with status 0, or -1.
double ConsoleSession(const Workspace &workspace, int count, const StringList &commands)
{
    StringList arguments = {"--workdir", workspace.Path(), "--output", workspace.File("out"), "-i",
                            workspace.File("bench.ini"), "--password-file", workspace.File("pw"), "--forks",
                            std::to_string(count), "--yes"};
    for (const std::string &command : commands) {
        arguments.push_back("-c");
        arguments.push_back(command);
    }
    const StringList environment = EnvironmentWith(
        {"KESTRID_STATE_DIR=" + workspace.File("state"), "KESTRID_SSH_CONFIG=/dev/null", "TMPDIR=" + workspace.File("tmp"),
         "XDG_STATE_HOME=" + workspace.File("state"), "HOME=" + workspace.Path()});
    const BenchClock::time_point start = BenchClock::now();
    // Its lines are for people: left out of the benchmark's output.
    arguments.insert(arguments.begin(), {"-c", "exec \"$0\" \"$@\" >/dev/null 2>&1", KESTRID_CONSOLE});
    const pid_t console = SpawnIn(workspace.Path(), "/bin/sh", arguments, environment);
    if (console < 0)
        return -1;
    const int status = WaitOrKill(console, kSessionSeconds);
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0 ? SecondsBetween(start, BenchClock::now()) : -1;
}

// `sshpass -d 3 ssh HOST COMMAND`, the password on descriptor 3 and as
// the first line of standard input (for sudo -S), output to /dev/null.
pid_t StartFloor(const BenchHosts &hosts, int index, const std::string &knownHosts, const char *command)
{
    int passwordPipe[2], inputPipe[2];
    if (pipe(passwordPipe) != 0)
        return -1;
    if (pipe(inputPipe) != 0) {
        close(passwordPipe[0]);
        close(passwordPipe[1]);
        return -1;
    }
    const StringList arguments = {"sshpass", "-d", "3", "ssh", "-F", "/dev/null", "-o", "StrictHostKeyChecking=accept-new",
                                  "-o", "UserKnownHostsFile=" + knownHosts, "-o", "LogLevel=ERROR", "-l", hosts.user,
                                  hosts.addresses[index], command};
    std::vector<char *> argv;
    for (const std::string &argument : arguments)
        argv.push_back(const_cast<char *>(argument.c_str()));
    argv.push_back(nullptr);
    const pid_t pid = fork();
    if (pid == 0) {
        dup2(passwordPipe[0], 3);
        dup2(inputPipe[0], 0);
        const int null = open("/dev/null", O_RDWR);
        dup2(null, 1);
        dup2(null, 2);
        execvp(argv[0], argv.data());
        _exit(127);
    }
    close(passwordPipe[0]);
    close(inputPipe[0]);
    const std::string line = hosts.password + '\n';
    const bool written = pid > 0 && write(passwordPipe[1], line.data(), line.size()) == ssize_t(line.size())
        && write(inputPipe[1], line.data(), line.size()) == ssize_t(line.size());
    close(passwordPipe[1]);
    close(inputPipe[1]);
    return written ? pid : -1;
}

// The floor's work on `count` hosts at once; seconds until the last ends well, or -1.
double FloorRound(const BenchHosts &hosts, int count, const std::string &knownHosts, const char *command)
{
    const BenchClock::time_point start = BenchClock::now();
    std::vector<pid_t> children;
    for (int i = 0; i < count; ++i)
        children.push_back(StartFloor(hosts, i, knownHosts, command));
    bool allDone = true;
    for (pid_t child : children)
        allDone = child > 0 && WaitOrKill(child, kSessionSeconds) == 0 && allDone;
    return allDone ? SecondsBetween(start, BenchClock::now()) : -1;
}

int Logins(const BenchHosts &hosts, int count)
{
    int logins = 0;
    for (int i = 0; i < count; ++i)
        logins += hosts.Logins(i);
    return logins;
}

struct Figures
{
    std::vector<double> floorInstall, floorRemove, install, remove, both; // ms
    int bothLogins = -1;
};

bool MeasureRound(const Workspace &workspace, const BenchHosts &hosts, int count, const std::string &knownHosts,
                  Figures &figures)
{
    const std::string service = kService;
    const std::string install = "install bench " + hosts.user + " svc.sh " + service + " start";
    const double floorInstall = FloorRound(hosts, count, knownHosts, kFloorInstall);
    const double floorRemove = FloorRound(hosts, count, knownHosts, kFloorRemove);
    const double installed = ConsoleSession(workspace, count, {install});
    const double removed = ConsoleSession(workspace, count, {"remove " + service + " bench"});
    const int before = Logins(hosts, count);
    const double both = ConsoleSession(workspace, count, {install, "remove"});
    figures.bothLogins = Logins(hosts, count) - before;
    figures.floorInstall.push_back(floorInstall * 1000);
    figures.floorRemove.push_back(floorRemove * 1000);
    figures.install.push_back(installed * 1000);
    figures.remove.push_back(removed * 1000);
    figures.both.push_back(both * 1000);
    return floorInstall >= 0 && floorRemove >= 0 && installed >= 0 && removed >= 0 && both >= 0;
}

void ReportCount(Report &report, int count, const Figures &figures)
{
    const std::string hostsText = std::to_string(count) + " hosts";
    const double floorInstall = Quantile(figures.floorInstall, 0.5), floorRemove = Quantile(figures.floorRemove, 0.5);
    const double install = Quantile(figures.install, 0.5), remove = Quantile(figures.remove, 0.5);
    const double both = Quantile(figures.both, 0.5);
    report.Compare(hostsText + ", install session against the floor's install", install, floorInstall, "ms");
    report.Compare(hostsText + ", removal session against the floor's removal", remove, floorRemove, "ms");
    report.Compare(hostsText + ", removal session against the install session", remove, install, "ms");
    report.Figure(hostsText + ", one session installing and removing", both, "ms");
    report.Target(hostsText + ", install within " + Fixed(kInstallRatioTarget, 1) + "x the floor: "
                      + Fixed(install / floorInstall, 2) + 'x',
                  install <= kInstallRatioTarget * floorInstall);
    report.Target(hostsText + ", removal session within " + Fixed(kRemovalRatioTarget, 1) + "x the install session: "
                      + Fixed(remove / install, 2) + 'x',
                  remove <= kRemovalRatioTarget * install);
    report.Target(hostsText + ", install then removal in one session: " + std::to_string(figures.bothLogins)
                      + " login(s), target " + std::to_string(count),
                  figures.bothLogins == count);
}

} // namespace

void RunServiceBench(const BenchSetup &setup, Report &report)
{
    (void)setup;
    const int most = *std::max_element(kHostCounts.begin(), kHostCounts.end());
    report.Section("Install and removal of a service on 20 and 50 real test hosts through kestrid-console (--forks "
                   "as many as hosts): an install session, a removal session of its own (remove SERVICE bench), one "
                   "session doing both, against the floor (bare parallel sshpass ssh HOST 'sudo -S sh -c ...' doing "
                   "the unit, daemon-reload, enable, start; then stop, disable, removal, daemon-reload); "
                   + std::to_string(kRounds) + " rounds a count, taking turns, medians");
    Workspace workspace;
    BenchHosts hosts(workspace.File("hosts"), most);
    if (hosts.addresses.empty()) {
        report.Failure("service: the test hosts did not start (root and openssh-server needed)");
        return;
    }
    const std::string knownHosts = workspace.File("floor_known_hosts");
    if (!Prepare(workspace, hosts) || !WriteInventory(workspace, hosts, most)) {
        report.Failure("service: the scripts, the inventory or the password file could not be placed");
        return;
    }
    // Both sides record the hosts' keys first.
    if (FloorRound(hosts, most, knownHosts, kFloorRemove) < 0
        || ConsoleSession(workspace, most, {"discover bench"}) < 0) {
        report.Failure("service: the first logins failed");
        return;
    }
    for (int count : kHostCounts) {
        Figures figures;
        if (!WriteInventory(workspace, hosts, count)) {
            report.Failure("service: the inventory could not be written");
            return;
        }
        for (int round = 0; round < kRounds; ++round) {
            if (!MeasureRound(workspace, hosts, count, knownHosts, figures)) {
                report.Failure("service on " + std::to_string(count) + " hosts: a session or a floor failed");
                return;
            }
        }
        ReportCount(report, count, figures);
    }
}
