// Reading the owner of the parent's end from the kernel's socket tables.
#include "listenerowner.h"

#include <QFile>
#include <QList>

#include <cstring>

namespace {

const char *const kTables[] = {"/proc/net/tcp", "/proc/net/tcp6"};

// Columns of a table line: "sl local rem st tx:rx tr:when retrnsmt uid ...".
constexpr int kLocalColumn = 1;
constexpr int kRemoteColumn = 2;
constexpr int kStateColumn = 3;
constexpr int kUidColumn = 7;
const QByteArray kListenState = "0A";

struct Endpoint
{
    QHostAddress address;
    quint16 port = 0;
    bool valid = false;
};

// "0100007F:1F90" or 32 hexadecimal digits and a port: the kernel prints
// each 32-bit word of the address as it lies in memory, so it is read back
// into memory the same way.
Endpoint parseEndpoint(const QByteArray &text)
{
    Endpoint endpoint;
    const qsizetype colon = text.indexOf(':');
    if (colon != 8 && colon != 32)
        return endpoint;
    bool ok = false;
    endpoint.port = quint16(text.mid(colon + 1).toUInt(&ok, 16));
    if (!ok)
        return endpoint;
    quint32 words[4];
    const int count = int(colon / 8);
    for (int i = 0; i < count; ++i) {
        words[i] = text.mid(i * 8, 8).toUInt(&ok, 16);
        if (!ok)
            return endpoint;
    }
    if (count == 1) {
        quint8 bytes[4];
        std::memcpy(bytes, words, sizeof bytes);
        endpoint.address = QHostAddress(quint32(bytes[0]) << 24 | quint32(bytes[1]) << 16 | quint32(bytes[2]) << 8 | bytes[3]);
    } else {
        quint8 bytes[16];
        std::memcpy(bytes, words, sizeof bytes);
        endpoint.address = QHostAddress(bytes);
    }
    endpoint.valid = true;
    return endpoint;
}

// An IPv4 address and its IPv4-mapped IPv6 form are the same end.
bool sameAddress(const QHostAddress &a, const QHostAddress &b)
{
    return a.isEqual(b, QHostAddress::ConvertV4MappedToIPv4);
}

bool isWildcard(const QHostAddress &address)
{
    return address == QHostAddress::AnyIPv4 || address == QHostAddress::AnyIPv6;
}

} // namespace

ListenerOwner FindListenerOwnerIn(const QByteArray &tables, const QHostAddress &local, quint16 localPort,
                                  const QHostAddress &peer, quint16 peerPort)
{
    ListenerOwner listener;
    for (const QByteArray &line : tables.split('\n')) {
        const QList<QByteArray> columns = line.simplified().split(' ');
        if (columns.size() <= kUidColumn)
            continue;
        const Endpoint self = parseEndpoint(columns.at(kLocalColumn));
        const Endpoint other = parseEndpoint(columns.at(kRemoteColumn));
        bool uidOk = false;
        const uid_t uid = uid_t(columns.at(kUidColumn).toUInt(&uidOk));
        if (!self.valid || !other.valid || !uidOk || self.port != peerPort)
            continue;
        if (sameAddress(self.address, peer) && other.port == localPort && sameAddress(other.address, local))
            return {true, uid};
        if (columns.at(kStateColumn) == kListenState && !listener.found
            && (sameAddress(self.address, peer) || isWildcard(self.address)))
            listener = {true, uid};
    }
    return listener;
}

ListenerOwner FindListenerOwner(const QHostAddress &local, quint16 localPort, const QHostAddress &peer,
                                quint16 peerPort)
{
    QByteArray tables;
    for (const char *path : kTables) {
        QFile table(QString::fromLatin1(path));
        if (table.open(QIODevice::ReadOnly))
            tables += table.readAll() + '\n';
    }
    return FindListenerOwnerIn(tables, local, localPort, peer, peerPort);
}
