// The benchmark's baseline: the least a program can do in the agent's place.
// "connect PORT" connects to 127.0.0.1:PORT and waits for the parent to
// close; "echo PORT" also answers every line with one write, as the agent
// answers each command with one flushed reply; "traced PORT" echoes too and
// first writes the two trace lines the agent writes for a ping, each in one
// write of its own to "baseline.trace" in the working directory, so that the
// trace's own cost is not counted against the agent. Each ends when the
// parent closes its end, and after five minutes in any case.
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <string>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr unsigned kLifetimeSeconds = 300;
constexpr std::size_t kReadChunk = 64 * 1024;
const char kTraceFile[] = "baseline.trace";
// The agent's two trace lines for a ping, byte for byte but the line numbers.
const char kTraceSeparator[] = "scout.cpp[150]: =========================\n\r\n";
const char kTraceReceived[] = "scout.cpp[151]: Kestrid rcv'd [i ping]\r\n";

int ConnectTo(int port)
{
    const int fd = socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    address.sin_port = htons(uint16_t(port));
    if (fd < 0 || connect(fd, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0)
        return -1;
    const int on = 1;
    setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    return fd;
}

bool WriteAll(int fd, const char *data, std::size_t size)
{
    while (size > 0) {
        const ssize_t written = write(fd, data, size);
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return false;
        data += written;
        size -= std::size_t(written);
    }
    return true;
}

// Reads until the parent closes; with `echo`, each complete line goes back
// in one write of its own, after the two trace writes when `trace` is open.
int Serve(int fd, bool echo, int trace)
{
    std::string pending;
    char chunk[kReadChunk];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got < 0 && errno == EINTR)
            continue;
        if (got <= 0)
            return got == 0 ? 0 : 1;
        if (!echo)
            continue;
        pending.append(chunk, std::size_t(got));
        std::size_t start = 0;
        for (std::size_t end; (end = pending.find('\n', start)) != std::string::npos; start = end + 1) {
            if (trace >= 0
                && (!WriteAll(trace, kTraceSeparator, sizeof kTraceSeparator - 1)
                    || !WriteAll(trace, kTraceReceived, sizeof kTraceReceived - 1)))
                return 1;
            if (!WriteAll(fd, pending.data() + start, end + 1 - start))
                return 1;
        }
        pending.erase(0, start);
    }
}

} // namespace

int main(int argc, char *argv[])
{
    const std::string mode = argc == 3 ? argv[1] : "";
    if (mode != "connect" && mode != "echo" && mode != "traced")
        return 2;
    alarm(kLifetimeSeconds);
    const int fd = ConnectTo(std::atoi(argv[2]));
    if (fd < 0)
        return 1;
    const int trace = mode == "traced" ? open(kTraceFile, O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600) : -1;
    if (mode == "traced" && trace < 0)
        return 1;
    return Serve(fd, mode != "connect", trace);
}
