// Who owns the parent's end of the caller link. The agent takes commands
// only from a parent of its own user (or root): another local user could
// listen on the port first (on ::1 where localhost resolves to it first) and
// drive the agent. The kernel's socket tables (/proc/net/tcp and tcp6) give
// the owner of every socket; the parent's end is the one whose local address
// is the link's remote one and whose remote address is the link's local one
// (the accepted connection), or else the listener on that address and port.
#pragma once

#include <QByteArray>
#include <QHostAddress>

#include <sys/types.h>

struct ListenerOwner
{
    bool found = false;
    uid_t uid = 0;
};

// The owner of the parent's end of the connection from `local` to `peer`,
// read from the kernel's tables.
ListenerOwner FindListenerOwner(const QHostAddress &local, quint16 localPort, const QHostAddress &peer,
                                quint16 peerPort);

// The same, from the text of socket tables in the kernel's format (several
// tables may follow each other, each with its heading line).
ListenerOwner FindListenerOwnerIn(const QByteArray &tables, const QHostAddress &local, quint16 localPort,
                                  const QHostAddress &peer, quint16 peerPort);
