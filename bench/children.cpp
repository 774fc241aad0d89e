// Child processes of the benchmark (see children.h).
#include "children.h"

#include "timing.h"

#include <csignal>
#include <cstdio>
#include <cstring>
#include <dirent.h>
#include <fstream>
#include <sstream>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

extern char **environ;

namespace {

constexpr double kBareRunLimitSeconds = 10;
constexpr useconds_t kReapPollMicros = 1000;

std::vector<char *> PointersTo(StringList &texts)
{
    std::vector<char *> pointers;
    for (std::string &text : texts)
        pointers.push_back(text.data());
    pointers.push_back(nullptr);
    return pointers;
}

// The alarm only interrupts a blocking waitpid; it must not end the benchmark.
void IgnoreAlarm(int)
{
}

void InstallAlarmHandler()
{
    struct sigaction action {};
    action.sa_handler = IgnoreAlarm;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: waitpid returns EINTR
    sigaction(SIGALRM, &action, nullptr);
}

std::string ReadWhole(const std::string &path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

long StatusField(const std::string &status, const char *name)
{
    const std::size_t at = status.find(name);
    if (at == std::string::npos)
        return -1;
    return std::strtol(status.c_str() + at + std::strlen(name), nullptr, 10);
}

} // namespace

StringList EnvironmentWith(const StringList &extra, const std::string &dropName)
{
    StringList block;
    const std::string dropPrefix = dropName + '=';
    for (char **entry = environ; *entry; ++entry) {
        if (dropName.empty() || std::strncmp(*entry, dropPrefix.c_str(), dropPrefix.size()) != 0)
            block.emplace_back(*entry);
    }
    block.insert(block.end(), extra.begin(), extra.end());
    return block;
}

pid_t SpawnIn(const std::string &directory, const std::string &program,
              const StringList &arguments, const StringList &environment)
{
    StringList argumentTexts = {program};
    argumentTexts.insert(argumentTexts.end(), arguments.begin(), arguments.end());
    StringList environmentTexts = environment;
    std::vector<char *> argv = PointersTo(argumentTexts);
    std::vector<char *> envp = PointersTo(environmentTexts);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addchdir_np(&actions, directory.c_str());
    pid_t pid = -1;
    const int failed = posix_spawn(&pid, program.c_str(), &actions, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    return failed ? -1 : pid;
}

int WaitOrKill(pid_t pid, double seconds)
{
    const Deadline deadline(seconds);
    int status = 0;
    while (!deadline.Expired()) {
        const pid_t ended = waitpid(pid, &status, WNOHANG);
        if (ended == pid)
            return status;
        if (ended < 0)
            return -1;
        usleep(kReapPollMicros);
    }
    kill(pid, SIGKILL);
    waitpid(pid, &status, 0);
    return -1;
}

bool WaitForEndUnreaped(pid_t pid, double seconds)
{
    const Deadline deadline(seconds);
    while (!deadline.Expired()) {
        siginfo_t info {};
        if (waitid(P_PID, id_t(pid), &info, WEXITED | WNOHANG | WNOWAIT) != 0)
            return false;
        if (info.si_pid == pid)
            return true;
        usleep(kReapPollMicros);
    }
    return false;
}

double SpawnAndWait(const std::string &program, char *const environment[])
{
    InstallAlarmHandler();
    char *argv[] = {const_cast<char *>(program.c_str()), nullptr};
    const BenchClock::time_point start = BenchClock::now();
    pid_t pid = -1;
    if (posix_spawn(&pid, program.c_str(), nullptr, nullptr, argv, environment) != 0)
        return -1;
    alarm(unsigned(kBareRunLimitSeconds));
    int status = 0;
    const pid_t ended = waitpid(pid, &status, 0);
    const BenchClock::time_point end = BenchClock::now();
    alarm(0);
    if (ended != pid) {
        kill(pid, SIGKILL);
        waitpid(pid, &status, 0);
        return -1;
    }
    return WIFEXITED(status) && WEXITSTATUS(status) == 0 ? SecondsBetween(start, end) : -1;
}

MemoryFigures ReadMemory(pid_t pid)
{
    const std::string status = ReadWhole("/proc/" + std::to_string(pid) + "/status");
    return MemoryFigures {StatusField(status, "VmHWM:"), StatusField(status, "VmRSS:")};
}

double ReadCpuSeconds(pid_t pid)
{
    const std::string stat = ReadWhole("/proc/" + std::to_string(pid) + "/stat");
    // The command name in parentheses may hold blanks: count fields after it.
    const std::size_t nameEnd = stat.rfind(')');
    if (nameEnd == std::string::npos)
        return -1;
    std::istringstream fields(stat.substr(nameEnd + 1));
    std::string field;
    long long ticks = 0;
    for (int index = 3; index <= 15 && fields >> field; ++index) {
        if (index >= 14) // utime, stime
            ticks += std::stoll(field);
    }
    return double(ticks) / double(sysconf(_SC_CLK_TCK));
}

double ReadRunSeconds(pid_t pid)
{
    const std::string taskDir = "/proc/" + std::to_string(pid) + "/task";
    DIR *tasks = opendir(taskDir.c_str());
    if (!tasks)
        return -1;
    long long nanoseconds = 0;
    bool any = false;
    while (const dirent *task = readdir(tasks)) {
        if (task->d_name[0] == '.')
            continue;
        const std::string schedstat = ReadWhole(taskDir + '/' + task->d_name + "/schedstat");
        if (!schedstat.empty()) {
            nanoseconds += std::stoll(schedstat);
            any = true;
        }
    }
    closedir(tasks);
    return any ? double(nanoseconds) / 1e9 : -1;
}
