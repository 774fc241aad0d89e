// Who is on the other end of a loopback TCP connection: the user that owns
// the peer's socket, read from the kernel's table (/proc/net/tcp). Any
// local process could race the agent to the console's port; only a
// connection of the console's own user is taken for the agent's.
#pragma once

#include <QHostAddress>

#include <optional>
#include <sys/types.h>

// The owner of the IPv4 socket at `peer` whose remote end is `own`;
// nothing when the table has no such socket.
std::optional<uid_t> PeerUser(const QHostAddress &peer, quint16 peerPort, const QHostAddress &own, quint16 ownPort);
