// Who owns the other end of a connected loopback TCP socket. The agent takes
// commands only from a parent of its own user (or root), and the console
// takes only an agent of its own user: another local user could take the
// port first, or accept the connection, write commands and close at once.
// So the answer is about the live connection alone: the far end must be an
// established connection with exactly the two addresses and ports of ours,
// held by an open socket (a non-zero inode) of the user named. A listener,
// a closed or time-wait end (which kernels may show as root's) or an end
// that nobody has accepted yet is no owner.
//
// The kernel is asked for that one socket through its socket diagnostics
// (NETLINK_SOCK_DIAG, a lookup by the exact four-tuple, as `ss` does): one
// round trip, whatever the number of sockets on the machine. The socket
// tables in /proc/net/tcp and tcp6 list every socket and take milliseconds
// to produce even on an idle machine; they are read, to the end, only where
// the diagnostics are refused (a sandbox, a kernel without them).
#pragma once

#include <QByteArray>
#include <QHostAddress>

#include <sys/types.h>

struct PeerOwner
{
    enum class Outcome {
        Owned,       // an established end of `uid`, accepted
        NotAccepted, // an established end still waiting in its listener's queue
        NotLive,     // no established end with these addresses and ports
        Unknown,     // the kernel could not be asked
    };
    Outcome outcome = Outcome::Unknown;
    uid_t uid = 0; // for Owned only
};

enum class PeerSource {
    SocketDiagnostics, // the kernel's netlink socket diagnostics
    SocketTables,      // /proc/net/tcp and /proc/net/tcp6
};

// The owner of the far end of the connected TCP socket `fd`: through the
// socket diagnostics, or the socket tables where those are refused.
PeerOwner FindPeerOwner(int fd);

// The same through `source` alone: Unknown where that source is refused.
PeerOwner FindPeerOwnerThrough(PeerSource source, int fd);

// The far end of the connection from `local` to `peer`, in the text of
// socket tables in the kernel's format (several tables may follow each
// other, each with its heading line).
PeerOwner FindPeerOwnerInTables(const QByteArray &tables, const QHostAddress &local, quint16 localPort,
                                const QHostAddress &peer, quint16 peerPort);
