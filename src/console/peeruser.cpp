// The peer's user from the kernel's TCP table. Its lines read
// "sl local_address rem_address st queues timer retransmits uid ...", each
// address as "ADDRESS:PORT" in hexadecimal, the IPv4 address printed as the
// native integer of its network-order bytes.
#include "peeruser.h"

#include <QByteArrayList>
#include <QString>
#include <QFile>
#include <QtEndian>

namespace {

const char kTcpTable[] = "/proc/net/tcp";
constexpr int kLocalField = 1;
constexpr int kRemoteField = 2;
constexpr int kUserField = 7;

QByteArray endpoint(const QHostAddress &address, quint16 port)
{
    return QString::asprintf("%08X:%04X", qToBigEndian(address.toIPv4Address()), port).toLatin1();
}

} // namespace

std::optional<uid_t> PeerUser(const QHostAddress &peer, quint16 peerPort, const QHostAddress &own, quint16 ownPort)
{
    QFile table(QString::fromLatin1(kTcpTable));
    if (!table.open(QIODevice::ReadOnly))
        return std::nullopt;
    const QByteArray local = endpoint(peer, peerPort);
    const QByteArray remote = endpoint(own, ownPort);
    table.readLine(); // the heading
    while (!table.atEnd()) {
        const QByteArrayList fields = table.readLine().simplified().split(' ');
        if (fields.size() > kUserField && fields.at(kLocalField) == local && fields.at(kRemoteField) == remote)
            return uid_t(fields.at(kUserField).toUInt());
    }
    return std::nullopt;
}
