// A busy machine's sockets: many listening TCP sockets on loopback, held by
// helper processes of a given user, for as long as the crowd lives. Plain
// C++, so that the benchmark needs no Qt. One process may hold fewer
// descriptors than the crowd has (the hard limit is not raised), so the
// sockets are shared out among a few helpers. Their ports lie below the
// ephemeral range, so that the crowd leaves every other program's outgoing
// connections their ports, on a loopback address of the creating process's
// own (127.222.x.y from its pid), so that crowds made at the same time do
// not take each other's ports.
#pragma once

#include <sys/types.h>

#include <vector>

class SocketCrowd
{
public:
    // `count` sockets of `uid` (the caller must be root unless `uid` is its own).
    SocketCrowd(uid_t uid, int count);
    ~SocketCrowd();
    SocketCrowd(const SocketCrowd &) = delete;
    SocketCrowd &operator=(const SocketCrowd &) = delete;

    // Every socket is listening.
    bool Ready() const { return ready; }

private:
    std::vector<pid_t> helpers;
    bool ready = false;
};

// A uid that no user or group of this machine has.
uid_t UnusedUid();

// Makes the calling process `uid` (and the group of that number) alone, for
// good: for a forked child, system calls only.
bool BecomeUid(uid_t uid);
