// A session on the agent's master, through OpenSSH's multiplexing protocol
// (PROTOCOL.mux), and the pumping of a session's streams.
#include "fastpath.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fcntl.h>
#include <spawn.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <sys/un.h>
#include <sys/wait.h>
#include <unistd.h>

namespace fastpath {

static void putUint32(std::string &out, uint32_t value)
{
    for (int shift = 24; shift >= 0; shift -= 8)
        out += static_cast<char>((value >> shift) & 0xff);
}

static void putString(std::string &out, const std::string &text)
{
    putUint32(out, static_cast<uint32_t>(text.size()));
    out += text;
}

static uint32_t getUint32(const std::string &in, size_t at)
{
    uint32_t value = 0;
    for (size_t i = 0; i < 4; ++i)
        value = (value << 8) | static_cast<unsigned char>(in[at + i]);
    return value;
}


int64_t msLeft(const struct timespec &deadline)
{
    struct timespec now{};
    ::clock_gettime(CLOCK_MONOTONIC, &now);
    return (deadline.tv_sec - now.tv_sec) * 1000 + (deadline.tv_nsec - now.tv_nsec) / 1000000;
}

struct timespec after(long seconds)
{
    struct timespec t{};
    ::clock_gettime(CLOCK_MONOTONIC, &t);
    t.tv_sec += seconds;
    return t;
}

// poll for MS milliseconds with the signals that end the run let through.
int waitFor(struct pollfd *fds, nfds_t count, int64_t ms)
{
    const struct timespec timeout{static_cast<time_t>(ms / 1000), static_cast<long>(ms % 1000) * 1000000};
    return ::ppoll(fds, count, &timeout, &waitMask);
}

// Reads exactly COUNT bytes, polling until DEADLINE; false on EOF, error,
// time out or a signal that ends the run.
static bool readExactly(int fd, char *into, size_t count, const struct timespec &deadline)
{
    size_t done = 0;
    while (done < count) {
        if (endingSignal)
            return false;
        const int64_t left = msLeft(deadline);
        if (left <= 0)
            return false;
        struct pollfd p{fd, POLLIN, 0};
        const int ready = waitFor(&p, 1, left);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready <= 0)
            return false;
        const ssize_t n = ::read(fd, into + done, count - done);
        if (n < 0 && (errno == EINTR || errno == EAGAIN))
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// One whole packet (its body) from the master by DEADLINE, or false.
static bool readPacket(int fd, std::string &packet, const struct timespec &deadline)
{
    char head[4];
    if (!readExactly(fd, head, 4, deadline))
        return false;
    const uint32_t length = getUint32(std::string(head, 4), 0);
    if (length < 4 || length > muxPacketMax)
        return false;
    packet.assign(length, '\0');
    return readExactly(fd, &packet[0], length, deadline);
}

static bool sendPacket(int fd, const std::string &body)
{
    std::string packet;
    putUint32(packet, static_cast<uint32_t>(body.size()));
    packet += body;
    size_t done = 0;
    while (done < packet.size()) {
        const ssize_t n = ::send(fd, packet.data() + done, packet.size() - done, MSG_NOSIGNAL);
        if (n < 0 && errno == EINTR)
            continue;
        if (n <= 0)
            return false;
        done += static_cast<size_t>(n);
    }
    return true;
}

// One descriptor over the socket (SCM_RIGHTS), with one byte of data.
static bool sendDescriptor(int socket, int fd)
{
    char byte = 0;
    struct iovec io{&byte, 1};
    union {
        char buffer[CMSG_SPACE(sizeof(int))];
        struct cmsghdr align;
    } control{};
    struct msghdr message{};
    message.msg_iov = &io;
    message.msg_iovlen = 1;
    message.msg_control = control.buffer;
    message.msg_controllen = sizeof control.buffer;
    struct cmsghdr *header = CMSG_FIRSTHDR(&message);
    header->cmsg_level = SOL_SOCKET;
    header->cmsg_type = SCM_RIGHTS;
    header->cmsg_len = CMSG_LEN(sizeof(int));
    std::memcpy(CMSG_DATA(header), &fd, sizeof(int));
    for (;;) {
        const ssize_t n = ::sendmsg(socket, &message, MSG_NOSIGNAL);
        if (n == 1)
            return true;
        if (n < 0 && errno == EINTR)
            continue;
        return false;
    }
}

// Connects and greets the master; -1 (hand back) for a socket no one
// answers or a protocol version this program does not know.
int openMaster(const std::string &path, const struct timespec &deadline)
{
    struct sockaddr_un address{};
    address.sun_family = AF_UNIX;
    if (path.size() >= sizeof address.sun_path)
        return -1;
    std::memcpy(address.sun_path, path.c_str(), path.size() + 1);
    const int fd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd < 0)
        return -1;
    std::string packet;
    std::string hello;
    putUint32(hello, muxHello);
    putUint32(hello, muxVersion);
    if (::connect(fd, reinterpret_cast<struct sockaddr *>(&address), sizeof address) != 0 ||
        !readPacket(fd, packet, deadline) || packet.size() < 8 || getUint32(packet, 0) != muxHello ||
        getUint32(packet, 4) != muxVersion || !sendPacket(fd, hello)) {
        ::close(fd);
        return -1;
    }
    return fd;
}

// Asks the master at SOCKET to exit, as `ssh -O exit` asks; bounded by
// controlSeconds (the master is local).
void terminateMaster(const std::string &socket)
{
    const struct timespec deadline = after(controlSeconds);
    const int master = openMaster(socket, deadline);
    if (master < 0)
        return;
    std::string request, reply;
    putUint32(request, muxTerminate);
    putUint32(request, 1); // the request's id
    if (sendPacket(master, request))
        readPacket(master, reply, deadline); // its MUX_S_OK; then it ends
    ::close(master);
}

void setNonBlocking(int fd) { ::fcntl(fd, F_SETFL, ::fcntl(fd, F_GETFL) | O_NONBLOCK); }

// Reads what is there of FD into TEXT up to LIMIT (more sets OVER); false at EOF.
static bool drain(int fd, std::string &text, size_t limit, bool &over)
{
    char buffer[16384];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n < 0 && errno == EINTR)
            continue;
        if (n < 0)
            return errno == EAGAIN;
        if (n == 0)
            return false;
        const size_t room = text.size() < limit ? limit - text.size() : 0;
        text.append(buffer, std::min(room, static_cast<size_t>(n)));
        if (static_cast<size_t>(n) > room)
            over = true;
    }
}

// Reads what is there of FD into TEXT, keeping its last LIMIT bytes (as
// tail -c); false at EOF.
static bool drainTail(int fd, std::string &text, size_t limit)
{
    bool over = false;
    std::string more;
    const bool open = drain(fd, more, SIZE_MAX, over);
    text += more;
    if (text.size() > limit)
        text.erase(0, text.size() - limit);
    return open;
}

void closeStream(int &fd)
{
    if (fd >= 0)
        ::close(fd);
    fd = -1;
}

// Moves what poll found ready (FDS: in, out, err): the input written on, the
// document and the target's standard error read under their caps. False
// once the document passed its cap: no more is taken.
bool pump(Streams &streams, const struct pollfd *fds, const std::string &input, Session &session)
{
    if (streams.in >= 0 && fds[0].revents) {
        const ssize_t n = ::write(streams.in, input.data() + streams.written, input.size() - streams.written);
        if (n > 0)
            streams.written += static_cast<size_t>(n);
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || streams.written == input.size())
            closeStream(streams.in);
    }
    if (streams.out >= 0 && fds[1].revents && !drain(streams.out, session.document, documentMax, session.documentOver))
        closeStream(streams.out);
    if (session.documentOver)
        return false;
    if (streams.err >= 0 && fds[2].revents && !drainTail(streams.err, session.errors, errorsMax))
        closeStream(streams.err);
    return true;
}

void closeStreams(Streams &streams)
{
    closeStream(streams.in);
    closeStream(streams.out);
    closeStream(streams.err);
}

// The session: opened on MASTER (-1: hand back), its standard input
// INPUT, its output and error read back under their caps, all of it by
// DEADLINE. False: the master refused or went before the session began.
bool runSession(int master, const std::string &command, const std::string &input, const struct timespec &deadline,
                Session &session)
{
    int in[2], out[2], err[2];
    if (::pipe2(in, O_CLOEXEC) != 0 || ::pipe2(out, O_CLOEXEC) != 0 || ::pipe2(err, O_CLOEXEC) != 0)
        return false;
    std::string request;
    putUint32(request, muxNewSession);
    putUint32(request, 1);
    putString(request, "");
    // No tty, X11, agent, subsystem: four flags, each a uint32 on the wire
    // (PROTOCOL.mux calls them bool; OpenSSH's master reads four bytes each).
    for (int flag = 0; flag < 4; ++flag)
        putUint32(request, 0);
    putUint32(request, 0xffffffff);
    putString(request, env("TERM"));
    putString(request, command);
    const bool sent = sendPacket(master, request) && sendDescriptor(master, in[0]) && sendDescriptor(master, out[1]) &&
                      sendDescriptor(master, err[1]);
    ::close(in[0]);
    ::close(out[1]);
    ::close(err[1]);
    std::string packet;
    bool opened = false;
    while (sent && !opened && readPacket(master, packet, deadline)) {
        const uint32_t type = getUint32(packet, 0);
        if (type == muxSessionOpened && packet.size() >= 12 && getUint32(packet, 4) == 1)
            opened = true;
        else if (type != muxOk)
            break; // muxPermissionDenied, muxFailure or anything else: not taken
    }
    if (!opened) {
        ::close(in[1]);
        ::close(out[0]);
        ::close(err[0]);
        return false;
    }
    setNonBlocking(in[1]);
    setNonBlocking(out[0]);
    setNonBlocking(err[0]);
    setNonBlocking(master);
    Streams streams;
    streams.in = in[1];
    streams.out = out[0];
    streams.err = err[0];
    int masterFd = master;
    std::string fromMaster;
    while ((streams.reading() || masterFd >= 0) && !(session.exited && !streams.reading())) {
        if (endingSignal)
            break;
        const int64_t left = msLeft(deadline);
        if (left <= 0) {
            session.timedOut = true;
            break;
        }
        struct pollfd fds[4] = {{streams.in, POLLOUT, 0}, {streams.out, POLLIN, 0}, {streams.err, POLLIN, 0}, {masterFd, POLLIN, 0}};
        const int ready = waitFor(fds, 4, left);
        if (ready < 0 && errno == EINTR)
            continue;
        if (ready < 0)
            break;
        if (!pump(streams, fds, input, session))
            break; // no more is taken: the session is closed with the master's socket
        if (masterFd >= 0 && fds[3].revents) {
            bool ignored = false;
            const bool open = drain(masterFd, fromMaster, muxPacketMax, ignored);
            while (fromMaster.size() >= 8) {
                const uint32_t length = getUint32(fromMaster, 0);
                if (fromMaster.size() < 4 + static_cast<size_t>(length))
                    break;
                const std::string body = fromMaster.substr(4, length);
                fromMaster.erase(0, 4 + length);
                if (body.size() >= 12 && getUint32(body, 0) == muxExitMessage) {
                    session.exited = true;
                    session.status = getUint32(body, 8);
                }
            }
            if (!open) {
                ::close(masterFd);
                masterFd = -1;
                if (!session.exited)
                    break; // the master went during the session
            }
        }
    }
    closeStreams(streams);
    if (masterFd >= 0)
        ::close(masterFd);
    return true;
}

} // namespace fastpath
