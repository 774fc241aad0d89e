// The watcher of one agent's master connections: `kestrid-discovery watch
// DIR AGENT START`, started detached by the run that made DIR. It waits
// until the agent (pid AGENT, started at START in the kernel's clock ticks)
// is gone, however it ended, or DIR is, then asks every master whose socket
// is in DIR to exit and removes DIR. It holds no password and no lock.
#include "fastpath.h"

#include <dirent.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

namespace fastpath {

// How often DIR is looked for while the agent lives.
constexpr int dirCheckMs = 1000;

// The agent lives: its pid names a process started at START, not a zombie.
static bool startedAt(const std::string &pid, const std::string &start)
{
    const std::vector<std::string> fields = processStat(pid);
    return fields.size() > 19 && fields[0] != "Z" && fields[19] == start;
}

// Returns once the agent has ended or DIR is gone. A pidfd (Linux 5.3)
// says so at once; where there is none, /proc is looked at each second.
// The pidfd is opened before the start time is checked, so it names the
// agent and no later process that took its pid.
static void waitForTheAgent(const std::string &dir, const std::string &pid, const std::string &start)
{
    const int pidfd = static_cast<int>(::syscall(SYS_pidfd_open, std::stoi(pid), 0));
    for (;;) {
        if (!startedAt(pid, start) || !isDirectory(dir))
            break;
        struct pollfd fd{pidfd, POLLIN, 0};
        const int ready = ::poll(&fd, pidfd >= 0 ? 1 : 0, dirCheckMs);
        if (ready > 0)
            break;
    }
    if (pidfd >= 0)
        ::close(pidfd);
}

static void closeMasters(const std::string &dir)
{
    DIR *listing = ::opendir(dir.c_str());
    if (listing == nullptr)
        return;
    while (const struct dirent *entry = ::readdir(listing)) {
        const std::string path = dir + '/' + entry->d_name;
        struct stat info{};
        if (::lstat(path.c_str(), &info) == 0 && S_ISSOCK(info.st_mode))
            terminateMaster(path);
    }
    ::closedir(listing);
}

int watchMode(const std::string &dir, const std::string &pid, const std::string &start)
{
    if (!isWhole(pid, 7) || !isWhole(start, 20) || dir.empty() || dir[0] != '/')
        return ExitBadParameters;
    ::setsid(); // a session of its own, where its starter did not give one
    waitForTheAgent(dir, pid, start);
    closeMasters(dir);
    removeTree(dir);
    return ExitOk;
}

} // namespace fastpath
