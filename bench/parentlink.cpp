// The parent's side of a loopback link (see parentlink.h).
#include "parentlink.h"

#include <cerrno>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {

constexpr std::size_t kReadChunk = 64 * 1024;
constexpr int kBacklog = 16;

bool PollFor(int fd, short events, const Deadline &deadline)
{
    pollfd watched {fd, events, 0};
    while (!deadline.Expired()) {
        const int ready = poll(&watched, 1, deadline.RemainingMs());
        if (ready > 0)
            return true;
        if (ready < 0 && errno != EINTR)
            return false;
    }
    return false;
}

} // namespace

Listener::Listener()
{
    fd = socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in address {};
    address.sin_family = AF_INET;
    address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    socklen_t length = sizeof address;
    if (fd < 0 || bind(fd, reinterpret_cast<sockaddr *>(&address), length) != 0
        || listen(fd, kBacklog) != 0
        || getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) != 0) {
        if (fd >= 0)
            close(fd);
        fd = -1;
        return;
    }
    port = ntohs(address.sin_port);
}

Listener::~Listener()
{
    if (fd >= 0)
        close(fd);
}

bool Listener::WaitPending(const Deadline &deadline) const
{
    return PollFor(fd, POLLIN, deadline);
}

int Listener::Accept(const Deadline &deadline) const
{
    if (!WaitPending(deadline))
        return -1;
    const int connected = accept4(fd, nullptr, nullptr, SOCK_NONBLOCK | SOCK_CLOEXEC);
    if (connected >= 0) {
        const int on = 1;
        setsockopt(connected, IPPROTO_TCP, TCP_NODELAY, &on, sizeof on);
    }
    return connected;
}

Link::Link(int connectedFd)
    : fd(connectedFd)
{
}

Link::~Link()
{
    if (fd >= 0)
        close(fd);
}

bool Link::Send(const std::string &bytes, const Deadline &deadline)
{
    std::size_t sent = 0;
    while (sent < bytes.size()) {
        const ssize_t written = write(fd, bytes.data() + sent, bytes.size() - sent);
        if (written > 0) {
            sent += std::size_t(written);
        } else if (written < 0 && errno != EAGAIN && errno != EINTR) {
            return false;
        } else if (!PollFor(fd, POLLOUT, deadline)) {
            return false;
        }
    }
    return true;
}

// Reads what has arrived, waiting for it within the deadline; false on
// timeout, error or the end of the link.
bool Link::Fill(const Deadline &deadline)
{
    char chunk[kReadChunk];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got > 0) {
            received.append(chunk, std::size_t(got));
            return true;
        }
        if (got == 0 || (errno != EAGAIN && errno != EINTR))
            return false;
        if (!PollFor(fd, POLLIN, deadline))
            return false;
    }
}

bool Link::ReadLine(std::string &line, const Deadline &deadline)
{
    std::size_t end = received.find('\n');
    while (end == std::string::npos) {
        if (!Fill(deadline))
            return false;
        end = received.find('\n');
    }
    line.assign(received, 0, end + 1);
    received.erase(0, end + 1);
    return true;
}

bool Link::CloseAndDrain(const Deadline &deadline)
{
    shutdown(fd, SHUT_WR);
    while (Fill(deadline))
        received.clear();
    return !deadline.Expired();
}

bool Link::EchoBurst(const std::string &line, std::size_t count, const Deadline &deadline)
{
    if (!received.empty() || line.empty())
        return false;
    std::string payload;
    payload.reserve(line.size() * count);
    for (std::size_t i = 0; i < count; ++i)
        payload += line;

    std::size_t sent = 0;
    std::size_t checked = 0; // bytes of answers compared with the payload
    char chunk[kReadChunk];
    while (checked < payload.size()) {
        if (deadline.Expired())
            return false;
        pollfd watched {fd, short(POLLIN | (sent < payload.size() ? POLLOUT : 0)), 0};
        const int ready = poll(&watched, 1, deadline.RemainingMs());
        if (ready < 0 && errno != EINTR)
            return false;
        if (ready <= 0)
            continue;
        if (sent < payload.size() && (watched.revents & POLLOUT)) {
            const ssize_t written = write(fd, payload.data() + sent, payload.size() - sent);
            if (written > 0)
                sent += std::size_t(written);
        }
        if (watched.revents & (POLLIN | POLLHUP | POLLERR)) {
            const ssize_t got = read(fd, chunk, sizeof chunk);
            if (got == 0 || (got < 0 && errno != EAGAIN && errno != EINTR))
                return false;
            for (ssize_t i = 0; i < got; ++i, ++checked) {
                if (checked >= payload.size() || chunk[i] != payload[checked])
                    return false;
            }
        }
    }
    return true;
}
