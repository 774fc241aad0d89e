// The parent's side of a loopback link: a listening socket on 127.0.0.1,
// the accepted connection, line-wise sends and reads, and a pipelined burst.
// Every call is bounded by a Deadline and reports a timeout as failure.
#pragma once

#include "timing.h"

#include <cstddef>
#include <string>

class Listener
{
public:
    Listener();
    ~Listener();
    Listener(const Listener &) = delete;
    Listener &operator=(const Listener &) = delete;

    bool IsOpen() const { return fd >= 0; }
    int Port() const { return port; }
    // True once a connection waits to be accepted.
    bool WaitPending(const Deadline &deadline) const;
    // The connected socket (non-blocking, no Nagle delay), or -1.
    int Accept(const Deadline &deadline) const;

private:
    int fd = -1;
    int port = 0;
};

class Link
{
public:
    explicit Link(int connectedFd);
    ~Link();
    Link(const Link &) = delete;
    Link &operator=(const Link &) = delete;

    bool Send(const std::string &bytes, const Deadline &deadline);
    // The next line with its "\n"; false on timeout or end of the link.
    bool ReadLine(std::string &line, const Deadline &deadline);
    // Ends the sending side and waits for the peer to close its end.
    bool CloseAndDrain(const Deadline &deadline);
    // Sends `count` copies of `line` while reading the answers: true when
    // the answers are exactly `count` copies of `line`, byte for byte.
    bool EchoBurst(const std::string &line, std::size_t count, const Deadline &deadline);

private:
    bool Fill(const Deadline &deadline);

    int fd = -1;
    std::string received;
};
