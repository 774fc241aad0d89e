// A crowd of listening sockets (see socketcrowd.h).
#include "socketcrowd.h"

#include <arpa/inet.h>
#include <grp.h>
#include <netinet/in.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

constexpr int kPerHelper = 5000;
constexpr in_port_t kFirstPort = 10000; // up to the ephemeral range's start
constexpr in_port_t kPortsPerHelper = 5650; // room for ports others use
constexpr int kReadyMs = 30000;
constexpr in_addr_t kCrowdNetwork = 0x7fde0000; // 127.222.0.0/16, on loopback

// In the forked child: system calls only. Listens on `count` free ports of
// `host` from `first` on, reports how many it holds, then waits to be ended.
[[noreturn]] void hold(uid_t uid, in_addr_t host, int count, in_port_t first, int report)
{
    int held = 0;
    if (BecomeUid(uid)) {
        rlimit files{};
        getrlimit(RLIMIT_NOFILE, &files);
        files.rlim_cur = files.rlim_max;
        setrlimit(RLIMIT_NOFILE, &files);
        for (in_port_t port = first; held < count && port < first + kPortsPerHelper; ++port) {
            const int fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
            sockaddr_in address{};
            address.sin_family = AF_INET;
            address.sin_port = htons(port);
            address.sin_addr.s_addr = htonl(host);
            if (fd < 0)
                break;
            if (bind(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) == 0 && listen(fd, 1) == 0)
                ++held;
            else
                close(fd);
        }
    }
    (void)!write(report, &held, sizeof held);
    for (;;)
        pause();
}

} // namespace

SocketCrowd::SocketCrowd(uid_t uid, int count)
{
    const in_addr_t host = kCrowdNetwork | (in_addr_t(getpid()) & 0xffff);
    int started = 0;
    for (int given = 0; given < count; given += kPerHelper) {
        const int share = count - given < kPerHelper ? count - given : kPerHelper;
        int report[2];
        if (pipe(report) != 0)
            return;
        const pid_t pid = fork();
        if (pid == 0) {
            close(report[0]);
            hold(uid, host, share, in_port_t(kFirstPort + started * kPortsPerHelper), report[1]);
        }
        close(report[1]);
        if (pid > 0)
            helpers.push_back(pid);
        int held = 0;
        pollfd readable{report[0], POLLIN, 0};
        const bool full = pid > 0 && poll(&readable, 1, kReadyMs) == 1
                          && read(report[0], &held, sizeof held) == ssize_t(sizeof held) && held == share;
        close(report[0]);
        if (!full)
            return;
        ++started;
    }
    ready = true;
}

SocketCrowd::~SocketCrowd()
{
    for (const pid_t pid : helpers) {
        kill(pid, SIGKILL);
        waitpid(pid, nullptr, 0);
    }
}

uid_t UnusedUid()
{
    uid_t uid = 61000;
    while (getpwuid(uid) || getgrgid(gid_t(uid)))
        ++uid;
    return uid;
}

bool BecomeUid(uid_t uid)
{
    const gid_t gid = gid_t(uid);
    return setgroups(0, nullptr) == 0 && setresgid(gid, gid, gid) == 0 && setresuid(uid, uid, uid) == 0;
}
