// The owner of a connection's far end: one exact lookup in the kernel's
// socket diagnostics, the socket tables read to the end where those are
// refused. Every address is kept in its IPv6 form, an IPv4 one as
// ::ffff:a.b.c.d, so that a dual-stack socket's mapped addresses and the
// plain IPv4 ones of an IPv4 socket compare as the same end.
#include "socketpeer.h"

#include <array>
#include <cerrno>
#include <cstring>
#include <string_view>

#include <fcntl.h>
#include <linux/inet_diag.h>
#include <linux/netlink.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <unistd.h>

namespace {

const char *const kTables[] = {"/proc/net/tcp", "/proc/net/tcp6"};

// Columns of a table line: "sl local rem st tx:rx tr:when retrnsmt uid timeout inode ...".
constexpr int kLocalColumn = 1;
constexpr int kRemoteColumn = 2;
constexpr int kStateColumn = 3;
constexpr int kUidColumn = 7;
constexpr int kInodeColumn = 9;
constexpr unsigned kEstablished = TCP_ESTABLISHED;

// The kernel answers an exact lookup before the request's send returns; the
// bound only keeps a kernel that never answers from holding the caller.
constexpr int kAnswerSeconds = 1;
constexpr quint32 kRequestSequence = 1;

using Address = std::array<quint8, 16>;

struct End
{
    Address address{};
    quint16 port = 0;
    bool operator==(const End &other) const { return address == other.address && port == other.port; }
};

// Our socket's two ends.
struct Connection
{
    End local;
    End peer;
    quint32 scope = 0; // of an IPv6 peer address
};

constexpr quint8 kMappedPrefix[12] = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

bool isMapped(const Address &address)
{
    return std::memcmp(address.data(), kMappedPrefix, sizeof kMappedPrefix) == 0;
}

// Four bytes of an IPv4 address in network order, in their IPv6 form.
Address mapped(const void *ipv4)
{
    Address address{};
    std::memcpy(address.data(), kMappedPrefix, sizeof kMappedPrefix);
    std::memcpy(address.data() + 12, ipv4, 4);
    return address;
}

bool endOf(const sockaddr_storage &socketAddress, End &end, quint32 *scope)
{
    if (socketAddress.ss_family == AF_INET) {
        const auto &v4 = reinterpret_cast<const sockaddr_in &>(socketAddress);
        end.address = mapped(&v4.sin_addr);
        end.port = ntohs(v4.sin_port);
        return true;
    }
    if (socketAddress.ss_family == AF_INET6) {
        const auto &v6 = reinterpret_cast<const sockaddr_in6 &>(socketAddress);
        std::memcpy(end.address.data(), &v6.sin6_addr, end.address.size());
        end.port = ntohs(v6.sin6_port);
        if (scope)
            *scope = v6.sin6_scope_id;
        return true;
    }
    return false;
}

bool connectionOf(int fd, Connection &connection)
{
    sockaddr_storage local{};
    sockaddr_storage peer{};
    socklen_t localLength = sizeof local;
    socklen_t peerLength = sizeof peer;
    return getsockname(fd, reinterpret_cast<sockaddr *>(&local), &localLength) == 0
           && getpeername(fd, reinterpret_cast<sockaddr *>(&peer), &peerLength) == 0
           && endOf(local, connection.local, nullptr) && endOf(peer, connection.peer, &connection.scope);
}

End endOf(const QHostAddress &address, quint16 port)
{
    End end;
    const Q_IPV6ADDR bytes = address.toIPv6Address(); // an IPv4 address comes mapped
    std::memcpy(end.address.data(), bytes.c, end.address.size());
    end.port = port;
    return end;
}

// The verdict on one socket, from its state, inode and owner.
PeerOwner verdict(unsigned state, unsigned long long inode, uid_t uid)
{
    if (state != kEstablished)
        return {PeerOwner::Outcome::NotLive};
    if (inode == 0)
        return {PeerOwner::Outcome::NotAccepted};
    return {PeerOwner::Outcome::Owned, uid};
}

// --- the socket diagnostics ---------------------------------------------

// What one exact lookup gave.
struct Lookup
{
    enum class Kind { Answered, NoSuchSocket, Refused, Failed } kind = Kind::Failed;
    PeerOwner owner{};
};

bool refusal(int error)
{
    return error == EPERM || error == EACCES || error == EPROTONOSUPPORT || error == EAFNOSUPPORT
           || error == EOPNOTSUPP;
}

Lookup failure(int error)
{
    return {refusal(error) ? Lookup::Kind::Refused : Lookup::Kind::Failed};
}

// An address in the diagnostics' form for `family`.
void putAddress(__be32 (&words)[4], const Address &address, int family)
{
    if (family == AF_INET)
        std::memcpy(words, address.data() + 12, 4);
    else
        std::memcpy(words, address.data(), address.size());
}

Address takeAddress(const __be32 (&words)[4], int family)
{
    Address address{};
    if (family == AF_INET)
        return mapped(words);
    std::memcpy(address.data(), words, address.size());
    return address;
}

// The socket whose own end is `self` and whose remote end is `other`.
Lookup lookUp(int netlink, const End &self, const End &other, quint32 scope)
{
    const int family = isMapped(self.address) && isMapped(other.address) ? AF_INET : AF_INET6;
    struct
    {
        nlmsghdr header;
        inet_diag_req_v2 request;
    } message{};
    message.header.nlmsg_len = sizeof message;
    message.header.nlmsg_type = SOCK_DIAG_BY_FAMILY;
    message.header.nlmsg_flags = NLM_F_REQUEST;
    message.header.nlmsg_seq = kRequestSequence;
    message.request.sdiag_family = quint8(family);
    message.request.sdiag_protocol = IPPROTO_TCP;
    message.request.idiag_states = 1U << kEstablished;
    message.request.id.idiag_sport = htons(self.port);
    message.request.id.idiag_dport = htons(other.port);
    putAddress(message.request.id.idiag_src, self.address, family);
    putAddress(message.request.id.idiag_dst, other.address, family);
    message.request.id.idiag_if = family == AF_INET6 ? scope : 0;
    message.request.id.idiag_cookie[0] = INET_DIAG_NOCOOKIE;
    message.request.id.idiag_cookie[1] = INET_DIAG_NOCOOKIE;

    sockaddr_nl kernel{};
    kernel.nl_family = AF_NETLINK;
    if (sendto(netlink, &message, sizeof message, 0, reinterpret_cast<sockaddr *>(&kernel), sizeof kernel) < 0)
        return failure(errno);

    alignas(nlmsghdr) char buffer[8192];
    sockaddr_nl sender{};
    socklen_t senderLength = sizeof sender;
    const ssize_t received =
        recvfrom(netlink, buffer, sizeof buffer, 0, reinterpret_cast<sockaddr *>(&sender), &senderLength);
    if (received < 0)
        return failure(errno);
    if (sender.nl_pid != 0) // only the kernel answers for the kernel
        return {Lookup::Kind::Failed};
    int length = int(received);
    for (auto *header = reinterpret_cast<nlmsghdr *>(buffer); NLMSG_OK(header, length);
         header = NLMSG_NEXT(header, length)) {
        if (header->nlmsg_seq != kRequestSequence)
            continue;
        if (header->nlmsg_type == NLMSG_ERROR) {
            if (header->nlmsg_len < NLMSG_LENGTH(sizeof(nlmsgerr)))
                return {Lookup::Kind::Failed};
            const int error = -static_cast<const nlmsgerr *>(NLMSG_DATA(header))->error;
            return error == ENOENT ? Lookup{Lookup::Kind::NoSuchSocket} : failure(error);
        }
        if (header->nlmsg_type != SOCK_DIAG_BY_FAMILY || header->nlmsg_len < NLMSG_LENGTH(sizeof(inet_diag_msg)))
            continue;
        const auto *answer = static_cast<const inet_diag_msg *>(NLMSG_DATA(header));
        // A lookup that finds no connection may answer with the listener:
        // only the exact pair of ends counts.
        const End answerSelf{takeAddress(answer->id.idiag_src, answer->idiag_family), ntohs(answer->id.idiag_sport)};
        const End answerOther{takeAddress(answer->id.idiag_dst, answer->idiag_family), ntohs(answer->id.idiag_dport)};
        if (!(answerSelf == self) || !(answerOther == other))
            return {Lookup::Kind::Answered, {PeerOwner::Outcome::NotLive}};
        return {Lookup::Kind::Answered, verdict(answer->idiag_state, answer->idiag_inode, answer->idiag_uid)};
    }
    return {Lookup::Kind::Failed};
}

// Closes the descriptor it was given.
class Descriptor
{
public:
    explicit Descriptor(int fd) : fd(fd) {}
    ~Descriptor()
    {
        if (fd >= 0)
            close(fd);
    }
    Descriptor(const Descriptor &) = delete;
    Descriptor &operator=(const Descriptor &) = delete;
    const int fd;
};

// Nothing where the diagnostics are refused: `refused` is then set.
PeerOwner askDiagnostics(const Connection &connection, bool *refused)
{
    *refused = false;
    const Descriptor netlink(socket(AF_NETLINK, SOCK_DGRAM | SOCK_CLOEXEC, NETLINK_SOCK_DIAG));
    if (netlink.fd < 0) {
        *refused = true;
        return {};
    }
    const timeval bound{kAnswerSeconds, 0};
    setsockopt(netlink.fd, SOL_SOCKET, SO_RCVTIMEO, &bound, sizeof bound);
    const Lookup far = lookUp(netlink.fd, connection.peer, connection.local, connection.scope);
    switch (far.kind) {
    case Lookup::Kind::Answered:
        return far.owner;
    case Lookup::Kind::Refused:
        *refused = true;
        return {};
    case Lookup::Kind::Failed:
        return {};
    case Lookup::Kind::NoSuchSocket:
        break;
    }
    // A kernel without TCP diagnostics says "no such socket" too. Our own
    // end, which we hold open, tells the two apart.
    const Lookup own = lookUp(netlink.fd, connection.local, connection.peer, connection.scope);
    if (own.kind == Lookup::Kind::Answered)
        return {PeerOwner::Outcome::NotLive};
    *refused = own.kind == Lookup::Kind::NoSuchSocket || own.kind == Lookup::Kind::Refused;
    return {};
}

// --- the socket tables ---------------------------------------------------

// The next run of non-blank characters from `at`, which moves past it.
std::string_view nextToken(const char *&at, const char *end)
{
    while (at < end && *at == ' ')
        ++at;
    const char *start = at;
    while (at < end && *at != ' ')
        ++at;
    return {start, std::size_t(at - start)};
}

bool parseHex(std::string_view text, quint32 &value)
{
    if (text.empty() || text.size() > 8)
        return false;
    value = 0;
    for (const char c : text) {
        const int digit = c >= '0' && c <= '9' ? c - '0' : c >= 'A' && c <= 'F' ? c - 'A' + 10
                                                          : c >= 'a' && c <= 'f' ? c - 'a' + 10
                                                                                 : -1;
        if (digit < 0)
            return false;
        value = value << 4 | quint32(digit);
    }
    return true;
}

bool parseDecimal(std::string_view text, unsigned long long &value)
{
    if (text.empty())
        return false;
    value = 0;
    for (const char c : text) {
        if (c < '0' || c > '9')
            return false;
        value = value * 10 + unsigned(c - '0');
    }
    return true;
}

// "0100007F:1F90" or 32 hexadecimal digits and a port: the kernel prints
// each 32-bit word of the address as it lies in memory, so it is read back
// into memory the same way.
bool parseEnd(std::string_view text, End &end)
{
    const std::size_t colon = text.find(':');
    if (colon != 8 && colon != 32)
        return false;
    quint32 port = 0;
    if (!parseHex(text.substr(colon + 1), port) || port > 0xffff)
        return false;
    quint32 words[4];
    const std::size_t count = colon / 8;
    for (std::size_t i = 0; i < count; ++i) {
        if (!parseHex(text.substr(i * 8, 8), words[i]))
            return false;
    }
    if (count == 1)
        end.address = mapped(words);
    else
        std::memcpy(end.address.data(), words, end.address.size());
    end.port = quint16(port);
    return true;
}

// The far end's line: its local end is our peer, its remote end ours.
PeerOwner findInTables(std::string_view tables, const Connection &connection)
{
    for (std::size_t start = 0; start < tables.size();) {
        std::size_t stop = tables.find('\n', start);
        if (stop == std::string_view::npos)
            stop = tables.size();
        const char *at = tables.data() + start;
        const char *const lineEnd = tables.data() + stop;
        start = stop + 1;
        std::string_view columns[kInodeColumn + 1];
        for (std::string_view &column : columns)
            column = nextToken(at, lineEnd);
        End self;
        End other;
        quint32 state = 0;
        unsigned long long uid = 0;
        unsigned long long inode = 0;
        if (!parseEnd(columns[kLocalColumn], self) || !parseEnd(columns[kRemoteColumn], other)
            || !(self == connection.peer) || !(other == connection.local))
            continue;
        if (!parseHex(columns[kStateColumn], state) || !parseDecimal(columns[kUidColumn], uid)
            || !parseDecimal(columns[kInodeColumn], inode))
            continue;
        // One socket at most is established with this pair of ends; a
        // closing one may stand beside it.
        if (state == kEstablished)
            return verdict(state, inode, uid_t(uid));
    }
    return {PeerOwner::Outcome::NotLive};
}

// The whole of a kernel table. Such a file reports no size, so it is read
// until the kernel says it is done, never by lines against a size.
bool readTable(const char *path, QByteArray &text)
{
    const Descriptor file(open(path, O_RDONLY | O_CLOEXEC));
    if (file.fd < 0)
        return false;
    constexpr qsizetype kChunk = 1 << 16;
    for (;;) {
        const qsizetype used = text.size();
        text.resize(used + kChunk);
        const ssize_t got = read(file.fd, text.data() + used, std::size_t(kChunk));
        if (got < 0 && errno == EINTR) {
            text.resize(used);
            continue;
        }
        text.resize(used + (got > 0 ? qsizetype(got) : 0));
        if (got <= 0)
            return got == 0;
    }
}

PeerOwner readTables(const Connection &connection, bool *refused)
{
    QByteArray tables;
    bool anyRead = false;
    for (const char *path : kTables) {
        const qsizetype before = tables.size();
        if (readTable(path, tables)) {
            anyRead = true;
            tables += '\n';
        } else {
            tables.truncate(before);
        }
    }
    *refused = !anyRead;
    if (!anyRead)
        return {};
    return findInTables(std::string_view(tables.constData(), std::size_t(tables.size())), connection);
}

PeerOwner ask(PeerSource source, const Connection &connection, bool *refused)
{
    return source == PeerSource::SocketDiagnostics ? askDiagnostics(connection, refused)
                                                   : readTables(connection, refused);
}

} // namespace

PeerOwner FindPeerOwnerThrough(PeerSource source, int fd)
{
    Connection connection;
    if (!connectionOf(fd, connection))
        return {};
    bool refused = false;
    return ask(source, connection, &refused);
}

PeerOwner FindPeerOwner(int fd)
{
    Connection connection;
    if (!connectionOf(fd, connection))
        return {};
    bool refused = false;
    const PeerOwner owner = ask(PeerSource::SocketDiagnostics, connection, &refused);
    return refused ? ask(PeerSource::SocketTables, connection, &refused) : owner;
}

PeerOwner FindPeerOwnerInTables(const QByteArray &tables, const QHostAddress &local, quint16 localPort,
                                const QHostAddress &peer, quint16 peerPort)
{
    Connection connection;
    connection.local = endOf(local, localPort);
    connection.peer = endOf(peer, peerPort);
    return findInTables(std::string_view(tables.constData(), std::size_t(tables.size())), connection);
}
