// The owner of a link's far end. From table text: the exact established
// line only (IPv4, IPv6, IPv4-mapped), never a listener or a closing end,
// read past any number of lines. On live loopback sockets, through the
// socket diagnostics and through the socket tables alike: own and foreign
// ends, an end not yet accepted, a foreign listener that writes and closes
// at once, a foreign ::1 listener beside a 0.0.0.0 one, a dual-stack
// listener, and all of it among 20,000 listening sockets of another user.
// The real agent: a closing foreign listener ends it with status 3, every
// time; on the busy machine it still takes its own parent.
#include "fakeparent.h"
#include "socketcrowd.h"
#include "tracetexts.h"

#include "Common/buildsettings.h"
#include "Common/socketpeer.h"

#include <QTest>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <vector>

Q_DECLARE_METATYPE(PeerOwner::Outcome)
Q_DECLARE_METATYPE(PeerSource)

namespace {

// --- table text ------------------------------------------------------------

const QByteArray kHeading =
    "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout inode\n";
const QByteArray kEstablished = "01";
const QByteArray kFinWait2 = "05";
const QByteArray kTimeWait = "06";
const QByteArray kListen = "0A";

// One table line; `local` and `remote` in the kernel's hexadecimal form.
QByteArray entry(const QByteArray &local, const QByteArray &remote, const QByteArray &state, int uid, int inode = 12345)
{
    return "   0: " + local + " " + remote + " " + state + " 00000000:00000000 00:00000000 00000000 "
           + QByteArray::number(uid) + "        0 " + QByteArray::number(inode)
           + " 1 0000000000000000 20 4 30 10 -1\n";
}

// Four address bytes as the kernel prints them: the word they make in memory.
QByteArray hexWord(const quint8 (&bytes)[4])
{
    quint32 word;
    memcpy(&word, bytes, sizeof word);
    return QByteArray::number(word, 16).toUpper().rightJustified(8, '0');
}

const quint8 kLoopback4[4] = {127, 0, 0, 1};
const quint8 kZero[4] = {0, 0, 0, 0};
const quint8 kOne[4] = {0, 0, 0, 1};
const quint8 kMapped[4] = {0, 0, 0xff, 0xff};

QByteArray hexPort(quint16 port)
{
    return ":" + QByteArray::number(port, 16).toUpper().rightJustified(4, '0');
}
QByteArray v4(quint16 port)
{
    return hexWord(kLoopback4) + hexPort(port);
}
QByteArray v6Loopback(quint16 port)
{
    return hexWord(kZero) + hexWord(kZero) + hexWord(kZero) + hexWord(kOne) + hexPort(port);
}
QByteArray v6Mapped(quint16 port)
{
    return hexWord(kZero) + hexWord(kZero) + hexWord(kMapped) + hexWord(kLoopback4) + hexPort(port);
}
QByteArray v6Any(quint16 port)
{
    return hexWord(kZero) + hexWord(kZero) + hexWord(kZero) + hexWord(kZero) + hexPort(port);
}
QByteArray anyV4(quint16 port)
{
    return "00000000" + hexPort(port);
}

constexpr quint16 kParent = 4321;
constexpr quint16 kAgent = 50000;

// --- live sockets ----------------------------------------------------------

constexpr int kCrowdSize = 20000;
constexpr int kWaitMs = 10000;

struct SocketAddress
{
    sockaddr_storage storage{};
    socklen_t length = 0;
    sockaddr *raw() { return reinterpret_cast<sockaddr *>(&storage); }
};

// "127.0.0.1", "::1", "0.0.0.0" or "::" with a port.
SocketAddress socketAddress(const char *address, quint16 port)
{
    SocketAddress result;
    if (strchr(address, ':')) {
        auto &v6 = reinterpret_cast<sockaddr_in6 &>(result.storage);
        v6.sin6_family = AF_INET6;
        v6.sin6_port = htons(port);
        inet_pton(AF_INET6, address, &v6.sin6_addr);
        result.length = sizeof v6;
    } else {
        auto &v4 = reinterpret_cast<sockaddr_in &>(result.storage);
        v4.sin_family = AF_INET;
        v4.sin_port = htons(port);
        inet_pton(AF_INET, address, &v4.sin_addr);
        result.length = sizeof v4;
    }
    return result;
}

// A listening socket on `address`:`port` (0: any port), or -1. An IPv6 one
// takes IPv4 connections too only when `dualStack`.
int listenOn(const char *address, quint16 port, bool dualStack = false)
{
    SocketAddress where = socketAddress(address, port);
    const int fd = socket(where.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    const int v6Only = dualStack ? 0 : 1;
    if (where.storage.ss_family == AF_INET6)
        setsockopt(fd, IPPROTO_IPV6, IPV6_V6ONLY, &v6Only, sizeof v6Only);
    if (fd < 0 || bind(fd, where.raw(), where.length) != 0 || listen(fd, 16) != 0) {
        if (fd >= 0)
            close(fd);
        return -1;
    }
    return fd;
}

quint16 portOf(int fd)
{
    SocketAddress bound;
    bound.length = sizeof bound.storage;
    getsockname(fd, bound.raw(), &bound.length);
    return ntohs(reinterpret_cast<sockaddr_in &>(bound.storage).sin_port); // same place in both families
}

// A connected socket to `address`:`port`, or -1.
int connectTo(const char *address, quint16 port)
{
    SocketAddress where = socketAddress(address, port);
    const int fd = socket(where.storage.ss_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
    if (fd >= 0 && ::connect(fd, where.raw(), where.length) == 0)
        return fd;
    if (fd >= 0)
        close(fd);
    return -1;
}

// Closes what it holds.
struct Fd
{
    explicit Fd(int fd = -1) : fd(fd) {}
    ~Fd()
    {
        if (fd >= 0)
            close(fd);
    }
    Fd(const Fd &) = delete;
    Fd &operator=(const Fd &) = delete;
    int fd;
};

// A child process of its own, ended and reaped with its owner.
class Helper
{
public:
    Helper() = default;
    ~Helper()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        if (report >= 0)
            close(report);
    }
    Helper(const Helper &) = delete;
    Helper &operator=(const Helper &) = delete;

    // Runs `work` in the child as `uid`; `work` writes its reports to the
    // descriptor it is given and returns when done, and the child then
    // waits to be ended.
    template <typename Work>
    bool start(uid_t uid, Work work)
    {
        int pipeEnds[2];
        if (pipe(pipeEnds) != 0)
            return false;
        pid = fork();
        if (pid == 0) {
            close(pipeEnds[0]);
            if (!BecomeUid(uid))
                _exit(1);
            work(pipeEnds[1]);
            for (;;)
                pause();
        }
        close(pipeEnds[1]);
        report = pipeEnds[0];
        return pid > 0;
    }
    // The next report, or false when the child ended or stayed silent.
    template <typename Value>
    bool read(Value &value)
    {
        pollfd readable{report, POLLIN, 0};
        return poll(&readable, 1, kWaitMs) == 1 && ::read(report, &value, sizeof value) == ssize_t(sizeof value);
    }

private:
    pid_t pid = -1;
    int report = -1;
};

// What a foreign listener does with the connection it accepts.
enum class Conduct {
    KeepOpen,
    WriteAndClose, // command lines, then its end closed at once
};

const char kCommands[] = "i ping\nd Kestrid 127.0.0.1 127.0.0.1 root -\ni stop\n";

// A listener of `uid` on `address` and `port` (0: a free one, then set); it
// reports its port, then that it has accepted (and, for WriteAndClose,
// closed) one connection.
bool startForeignListener(Helper &helper, uid_t uid, const char *address, Conduct conduct, quint16 &port)
{
    const bool started = helper.start(uid, [address, conduct, port](int report) {
        const int listener = listenOn(address, port);
        const quint16 bound = listener < 0 ? 0 : portOf(listener);
        (void)!write(report, &bound, sizeof bound);
        const int link = accept(listener, nullptr, nullptr);
        if (conduct == Conduct::WriteAndClose) {
            (void)!write(link, kCommands, sizeof kCommands - 1);
            close(link);
        }
        const char accepted = 1;
        (void)!write(report, &accepted, sizeof accepted);
    });
    return started && helper.read(port) && port != 0;
}

bool waitAccepted(Helper &helper)
{
    char accepted = 0;
    return helper.read(accepted);
}

// How a live case's two ends are made.
enum class Setup {
    OwnAccepted,
    OwnNotAccepted,
    OwnDualStack,      // an IPv4 connection accepted by a dual-stack listener
    OwnFromListener,   // the accepting side asks about the connecting one
    ForeignKeptOpen,
    ForeignClosed,
    ForeignV6BesideOwnAny,     // foreign [::1] listener, own 0.0.0.0 on the same port
    ForeignV6ClosedBesideOwnAny,
};

enum class Owner { Self, Foreign, None };

// Makes the case's connection and asks about it; `foreign` is the helpers' uid.
PeerOwner askLive(Setup setup, PeerSource source, uid_t foreign)
{
    Helper helper;
    quint16 port = 0;
    switch (setup) {
    case Setup::OwnAccepted:
    case Setup::OwnNotAccepted:
    case Setup::OwnDualStack:
    case Setup::OwnFromListener: {
        const Fd listener(setup == Setup::OwnDualStack ? listenOn("::", 0, true) : listenOn("127.0.0.1", 0));
        const Fd link(connectTo("127.0.0.1", portOf(listener.fd)));
        if (setup == Setup::OwnNotAccepted)
            return FindPeerOwnerThrough(source, link.fd);
        const Fd accepted(accept(listener.fd, nullptr, nullptr));
        return FindPeerOwnerThrough(source, setup == Setup::OwnFromListener ? accepted.fd : link.fd);
    }
    case Setup::ForeignKeptOpen:
    case Setup::ForeignClosed: {
        if (!startForeignListener(helper, foreign, "127.0.0.1",
                                  setup == Setup::ForeignClosed ? Conduct::WriteAndClose : Conduct::KeepOpen, port))
            return {};
        const Fd link(connectTo("127.0.0.1", port));
        if (!waitAccepted(helper))
            return {};
        return FindPeerOwnerThrough(source, link.fd);
    }
    case Setup::ForeignV6BesideOwnAny:
    case Setup::ForeignV6ClosedBesideOwnAny: {
        const Conduct conduct =
            setup == Setup::ForeignV6ClosedBesideOwnAny ? Conduct::WriteAndClose : Conduct::KeepOpen;
        // The wildcard first: its port is then free on every IPv4 address.
        const Fd own(listenOn("0.0.0.0", 0));
        port = portOf(own.fd);
        if (own.fd < 0 || !startForeignListener(helper, foreign, "::1", conduct, port))
            return {};
        const Fd link(connectTo("::1", port));
        if (!waitAccepted(helper))
            return {};
        return FindPeerOwnerThrough(source, link.fd);
    }
    }
    return {};
}

void addLiveRows(const char *prefix)
{
    const struct
    {
        const char *name;
        Setup setup;
        PeerOwner::Outcome outcome;
        Owner owner;
    } cases[] = {
        {"own, accepted", Setup::OwnAccepted, PeerOwner::Outcome::Owned, Owner::Self},
        {"own, not yet accepted", Setup::OwnNotAccepted, PeerOwner::Outcome::NotAccepted, Owner::None},
        {"own dual-stack listener, IPv4-mapped end", Setup::OwnDualStack, PeerOwner::Outcome::Owned, Owner::Self},
        {"the accepting side's view", Setup::OwnFromListener, PeerOwner::Outcome::Owned, Owner::Self},
        {"foreign, kept open", Setup::ForeignKeptOpen, PeerOwner::Outcome::Owned, Owner::Foreign},
        {"foreign, wrote and closed", Setup::ForeignClosed, PeerOwner::Outcome::NotLive, Owner::None},
        {"foreign ::1 beside own 0.0.0.0", Setup::ForeignV6BesideOwnAny, PeerOwner::Outcome::Owned, Owner::Foreign},
        {"foreign ::1 closed beside own 0.0.0.0", Setup::ForeignV6ClosedBesideOwnAny, PeerOwner::Outcome::NotLive,
         Owner::None},
    };
    const struct
    {
        const char *name;
        PeerSource source;
    } sources[] = {{"diagnostics", PeerSource::SocketDiagnostics}, {"tables", PeerSource::SocketTables}};
    for (const auto &source : sources) {
        for (const auto &row : cases) {
            QTest::addRow("%s%s: %s", prefix, source.name, row.name)
                << int(row.setup) << source.source << row.outcome << int(row.owner);
        }
    }
}

void addLiveColumns()
{
    QTest::addColumn<int>("setup");
    QTest::addColumn<PeerSource>("source");
    QTest::addColumn<PeerOwner::Outcome>("outcome");
    QTest::addColumn<int>("owner");
}

void checkLive(uid_t foreign)
{
    QFETCH(int, setup);
    QFETCH(PeerSource, source);
    QFETCH(PeerOwner::Outcome, outcome);
    QFETCH(int, owner);
    const PeerOwner found = askLive(Setup(setup), source, foreign);
    QCOMPARE(found.outcome, outcome);
    if (Owner(owner) != Owner::None)
        QCOMPARE(found.uid, Owner(owner) == Owner::Self ? geteuid() : foreign);
}

// --- the real agent --------------------------------------------------------

const QByteArray kRefused = "Caller link refused: ";
constexpr int kClosingTries = 8;

// The agent against a foreign listener: its exit status and trace messages.
int agentAgainst(quint16 port, QByteArrayList &messages)
{
    FakeParent parent;
    parent.environment.insert(QStringLiteral(KESTRID_OFFLINE_VARIABLE), QStringLiteral("yes"));
    parent.launch({QStringLiteral(KESTRID_LAUNCH_CODE), parent.dir(), QString::number(port)});
    const int status = parent.waitForExit();
    messages = TraceMessages(parent.trace());
    return status;
}

bool anyCommandRead(const QByteArrayList &messages)
{
    return std::any_of(messages.cbegin(), messages.cend(),
                       [](const QByteArray &message) { return message.startsWith("Kestrid rcv'd"); });
}

} // namespace

class SocketPeerTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void tables_data();
    void tables();
    void readPastAnyLength();
    void live_data();
    void live();
    void busyMachine_data();
    void busyMachine();
    void notASocket();
    void closingListenerRefused();
    void busyMachineAgent();

private:
    uid_t foreign = 0;
};

void SocketPeerTest::initTestCase()
{
    foreign = UnusedUid();
}

void SocketPeerTest::tables_data()
{
    QTest::addColumn<QByteArray>("tables");
    QTest::addColumn<QString>("address"); // of both ends
    QTest::addColumn<PeerOwner::Outcome>("outcome");
    QTest::addColumn<int>("uid");
    const QByteArray agentEnd4 = entry(v4(kAgent), v4(kParent), kEstablished, 0);
    const auto owned = PeerOwner::Outcome::Owned;
    const auto notLive = PeerOwner::Outcome::NotLive;
    QTest::newRow("IPv4 connection") << kHeading + agentEnd4 + entry(v4(kParent), v4(kAgent), kEstablished, 1001)
                                     << "127.0.0.1" << owned << 1001;
    QTest::newRow("IPv6 connection") << kHeading + entry(v6Loopback(kParent), v6Loopback(kAgent), kEstablished, 1002)
                                     << "::1" << owned << 1002;
    QTest::newRow("IPv4-mapped end in tcp6") << kHeading + agentEnd4 + kHeading
                                                    + entry(v6Mapped(kParent), v6Mapped(kAgent), kEstablished, 1003)
                                             << "127.0.0.1" << owned << 1003;
    QTest::newRow("time-wait end, shown as root's")
        << kHeading + agentEnd4 + entry(v4(kParent), v4(kAgent), kTimeWait, 0, 0) << "127.0.0.1" << notLive << 0;
    QTest::newRow("closed end, its peer still open, shown as root's")
        << kHeading + agentEnd4 + entry(v4(kParent), v4(kAgent), kFinWait2, 0, 0) << "127.0.0.1" << notLive << 0;
    QTest::newRow("time-wait end before a live one")
        << kHeading + entry(v4(kParent), v4(kAgent), kTimeWait, 0, 0) + entry(v4(kParent), v4(kAgent), kEstablished, 1004)
        << "127.0.0.1" << owned << 1004;
    QTest::newRow("established, not yet accepted")
        << kHeading + entry(v4(kParent), v4(kAgent), kEstablished, 0, 0) << "127.0.0.1"
        << PeerOwner::Outcome::NotAccepted << 0;
    QTest::newRow("listener on every address only")
        << kHeading + agentEnd4 + entry(anyV4(kParent), anyV4(0), kListen, 0) << "127.0.0.1" << notLive << 0;
    QTest::newRow("IPv4 listener on every address, IPv6 peer")
        << kHeading + entry(anyV4(kParent), anyV4(0), kListen, 0) + kHeading + entry(v6Any(kParent), v6Any(0), kListen, 0)
        << "::1" << notLive << 0;
    QTest::newRow("another port only") << kHeading + entry(v4(kParent + 1), v4(kAgent), kEstablished, 1005)
                                       << "127.0.0.1" << notLive << 0;
    QTest::newRow("the agent's own end is not the parent's") << kHeading + agentEnd4 << "127.0.0.1" << notLive << 0;
}

void SocketPeerTest::tables()
{
    QFETCH(QByteArray, tables);
    QFETCH(QString, address);
    QFETCH(PeerOwner::Outcome, outcome);
    QFETCH(int, uid);
    const QHostAddress host(address);
    const PeerOwner owner = FindPeerOwnerInTables(tables, host, kAgent, host, kParent);
    QCOMPARE(owner.outcome, outcome);
    if (outcome == PeerOwner::Outcome::Owned)
        QCOMPARE(int(owner.uid), uid);
}

// The far end's line after kCrowdSize others.
void SocketPeerTest::readPastAnyLength()
{
    QByteArray tables = kHeading;
    for (int port = 1; port <= kCrowdSize; ++port)
        tables += entry(v4(quint16(port)), anyV4(0), kListen, 4242);
    tables += entry(v4(kParent), v4(kAgent), kEstablished, 1006);
    const QHostAddress host(QStringLiteral("127.0.0.1"));
    const PeerOwner owner = FindPeerOwnerInTables(tables, host, kAgent, host, kParent);
    QCOMPARE(owner.outcome, PeerOwner::Outcome::Owned);
    QCOMPARE(int(owner.uid), 1006);
}

void SocketPeerTest::live_data()
{
    addLiveColumns();
    addLiveRows("");
}

void SocketPeerTest::live()
{
    if (geteuid() != 0)
        QSKIP("a listener of another user needs root");
    checkLive(foreign);
}

void SocketPeerTest::busyMachine_data()
{
    addLiveColumns();
    addLiveRows("20,000 foreign listeners, ");
}

void SocketPeerTest::busyMachine()
{
    if (geteuid() != 0)
        QSKIP("a listener of another user needs root");
    const SocketCrowd crowd(foreign, kCrowdSize);
    QVERIFY2(crowd.Ready(), "the 20,000 foreign listeners could not be opened");
    checkLive(foreign);
}

// Neither source has anything to say about a descriptor that is no socket.
void SocketPeerTest::notASocket()
{
    const Fd file(open("/dev/null", O_RDONLY | O_CLOEXEC));
    QCOMPARE(FindPeerOwner(file.fd).outcome, PeerOwner::Outcome::Unknown);
}

// A foreign listener that accepts, writes its commands and closes at once
// leaves a closed end (waiting for the agent's own close, then time-wait),
// which some kernels show as root's, and which has no inode: the agent
// still ends with status 3 before it reads a command, every time.
void SocketPeerTest::closingListenerRefused()
{
    if (geteuid() != 0)
        QSKIP("a listener of another user needs root");
    for (int attempt = 0; attempt < kClosingTries; ++attempt) {
        Helper helper;
        quint16 port = 0;
        QVERIFY(startForeignListener(helper, foreign, "127.0.0.1", Conduct::WriteAndClose, port));
        QByteArrayList messages;
        QCOMPARE(agentAgainst(port, messages), 3);
        QVERIFY2(messages.constLast().startsWith(kRefused), messages.constLast().constData());
        QVERIFY(!anyCommandRead(messages));
    }
}

// Among 20,000 listening sockets of another user the agent takes its own
// parent and refuses a foreign one.
void SocketPeerTest::busyMachineAgent()
{
    if (geteuid() != 0)
        QSKIP("a listener of another user needs root");
    const SocketCrowd crowd(foreign, kCrowdSize);
    QVERIFY2(crowd.Ready(), "the 20,000 foreign listeners could not be opened");
    {
        FakeParent parent;
        QVERIFY(parent.start());
        parent.send("i ping\n");
        QCOMPARE(parent.readLine(), QByteArray("i ping\n"));
        QVERIFY(parent.stop());
    }
    Helper helper;
    quint16 port = 0;
    QVERIFY(startForeignListener(helper, foreign, "127.0.0.1", Conduct::KeepOpen, port));
    QByteArrayList messages;
    QCOMPARE(agentAgainst(port, messages), 3);
    QCOMPARE(messages.constLast(), "Caller link refused: the parent's end [127.0.0.1]:" + QByteArray::number(port)
                                       + " belongs to uid " + QByteArray::number(foreign) + ", neither this user (uid "
                                       + QByteArray::number(geteuid()) + ") nor root");
}

QTEST_GUILESS_MAIN(SocketPeerTest)
#include "tst_socketpeer.moc"
