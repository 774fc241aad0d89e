// The caller link of the real binary: the ends of the link (refused, closed
// by the parent), the choice of the loopback host by the offline variable
// and the marker file, port texts that are not a port, the run without
// a connection when the parent passes more than three arguments, and a
// listener of another user refused before any command is read.
#include "fakeparent.h"
#include "tracetexts.h"

#include "Common/buildsettings.h"

#include <QDir>
#include <QFile>
#include <QTcpServer>
#include <QTest>

#include <grp.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char kCode[] = KESTRID_LAUNCH_CODE;
const char kMarkerFile[] = "/Administ.pwl";
const QByteArray kVariable = KESTRID_OFFLINE_VARIABLE;

// The messages from the first one that starts with `first`, `count` of them.
QByteArrayList messagesFrom(const QByteArray &trace, const QByteArray &first, qsizetype count)
{
    const QByteArrayList messages = TraceMessages(trace);
    for (qsizetype i = 0; i < messages.size(); ++i) {
        if (messages.at(i).startsWith(first))
            return messages.mid(i, count);
    }
    return {};
}

QByteArray createTrace(const QByteArray &port)
{
    return "CProcBase::CreateCallerSocket( '" + port + "', '' )";
}

// The offline marker file in the wanted state for one case. A file made
// here is removed again; one that was there before is left alone.
class MarkerFile
{
public:
    explicit MarkerFile(bool wanted)
    {
        const bool present = QFile::exists(QLatin1String(kMarkerFile));
        if (wanted && !present) {
            QFile marker{QString::fromLatin1(kMarkerFile)};
            created = marker.open(QIODevice::WriteOnly | QIODevice::NewOnly);
        }
        usable = present == wanted || created;
    }
    ~MarkerFile()
    {
        if (created)
            QFile::remove(QLatin1String(kMarkerFile));
    }
    bool usable = false;

private:
    bool created = false;
};

// TCP_NODELAY of the agent's socket whose local port is `port`: 1 or 0, or
// -1 when the agent's descriptors cannot be reached from here.
int agentNoDelay(qint64 pid, quint16 port)
{
    const int pidfd = int(syscall(SYS_pidfd_open, pid, 0));
    if (pidfd < 0)
        return -1;
    int answer = -1;
    const QDir fds(QStringLiteral("/proc/%1/fd").arg(pid));
    for (const QString &name : fds.entryList(QDir::NoDotAndDotDot | QDir::AllEntries)) {
        const int fd = int(syscall(SYS_pidfd_getfd, pidfd, name.toInt(), 0));
        if (fd < 0)
            continue;
        sockaddr_storage address{};
        socklen_t length = sizeof address;
        int noDelay = 0;
        socklen_t size = sizeof noDelay;
        const bool ours = getsockname(fd, reinterpret_cast<sockaddr *>(&address), &length) == 0
                          && (address.ss_family == AF_INET || address.ss_family == AF_INET6)
                          && ntohs(reinterpret_cast<sockaddr_in *>(&address)->sin_port) == port;
        if (ours && getsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &noDelay, &size) == 0)
            answer = noDelay != 0 ? 1 : 0;
        close(fd);
    }
    close(pidfd);
    return answer;
}

// A uid that no user of this machine has, for a listener that is nobody's.
uid_t unusedUid()
{
    uid_t uid = 61000;
    while (getpwuid(uid) || getgrgid(gid_t(uid)))
        ++uid;
    return uid;
}

// A parent's listener on 127.0.0.1 owned by `uid`, in a child process of its
// own: it accepts one connection, sends "i ping\n" and counts what comes
// back until the agent's end closes.
class ForeignListener
{
public:
    explicit ForeignListener(uid_t uid)
    {
        if (pipe(report) != 0)
            return;
        pid = fork();
        if (pid == 0)
            serve(uid);
        close(report[1]);
        if (pid > 0 && read(report[0], &port, sizeof port) != sizeof port)
            port = 0;
    }
    ~ForeignListener()
    {
        if (pid > 0) {
            kill(pid, SIGKILL);
            waitpid(pid, nullptr, 0);
        }
        close(report[0]);
    }
    // The bytes the agent sent, once its end has closed; -1 if unknown.
    long bytesReceived()
    {
        long received = -1;
        if (read(report[0], &received, sizeof received) != sizeof received)
            return -1;
        return received;
    }
    quint16 port = 0;

private:
    // In the forked child: system calls only.
    [[noreturn]] void serve(uid_t uid)
    {
        const gid_t gid = gid_t(uid);
        if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0)
            _exit(1);
        const int listener = socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        if (bind(listener, reinterpret_cast<sockaddr *>(&address), sizeof address) != 0 || listen(listener, 4) != 0
            || getsockname(listener, reinterpret_cast<sockaddr *>(&address), &length) != 0)
            _exit(1);
        const quint16 bound = ntohs(address.sin_port);
        (void)!write(report[1], &bound, sizeof bound);
        const int link = accept(listener, nullptr, nullptr);
        (void)!write(link, "i ping\n", 7);
        long received = 0;
        char buffer[256];
        for (ssize_t got; (got = read(link, buffer, sizeof buffer)) > 0;)
            received += long(got);
        (void)!write(report[1], &received, sizeof received);
        _exit(0);
    }
    int report[2] = {-1, -1};
    pid_t pid = -1;
};

} // namespace

class CallerLinkTest : public QObject
{
    Q_OBJECT

private slots:
    void connectionRefused();
    void parentCloses();
    void loopbackHost_data();
    void loopbackHost();
    void badPort_data();
    void badPort();
    void moreThanThreeArguments();
    void repliesNotHeldBack();
    void foreignListenerRefused();
};

void CallerLinkTest::connectionRefused()
{
    FakeParent parent;
    QTcpServer gone;
    gone.listen(QHostAddress::LocalHost);
    const QString port = QString::number(gone.serverPort());
    gone.close();
    parent.launch({kCode, parent.dir(), port});
    QCOMPARE(parent.waitForExit(), 0);
    QVERIFY(parent.trace().endsWith("]: Received caller socket error: Connection Refused\r\n"));
}

void CallerLinkTest::parentCloses()
{
    FakeParent parent;
    QVERIFY(parent.start());
    parent.send("i ping\n");
    QCOMPARE(parent.readLine(), QByteArray("i ping\n"));
    parent.link->close();
    QCOMPARE(parent.waitForExit(), 0);
    QVERIFY(parent.trace().endsWith("]: Received caller socket error: Unknown\r\n"));
}

void CallerLinkTest::loopbackHost_data()
{
    QTest::addColumn<QByteArray>("value"); // null: the variable is not set
    QTest::addColumn<bool>("marker");
    QTest::addColumn<QByteArrayList>("traced");
    const auto offline = [](const QByteArray &value, const QByteArray &answer) {
        return QByteArrayList{kVariable + " [" + value + "]", answer,
                              "CreateCallerSocket connecting to [127.0.0.1]"};
    };
    const auto online = [](const QByteArray &value) {
        return QByteArrayList{kVariable + " [" + value + "]", "In Offline Mode [0]",
                              "CreateCallerSocket connecting to [localhost]"};
    };
    QTest::newRow("unset") << QByteArray() << false << online("");
    QTest::newRow("unset, marker file") << QByteArray() << true << offline("", "In Offline Mode");
    QTest::newRow("yes") << QByteArray("yes") << false << offline("yes", "In Offline Mode [1]");
    QTest::newRow("yes, marker file") << QByteArray("yes") << true
                                      << offline("yes", "In Offline Mode [1]");
    QTest::newRow("ends in yes") << QByteArray("surely-yes") << false
                                 << offline("surely-yes", "In Offline Mode [1]");
    QTest::newRow("no, marker file") << QByteArray("no") << true << online("no");
    QTest::newRow("Yes, marker file") << QByteArray("Yes") << true << online("Yes");
    QTest::newRow("set but empty, marker file") << QByteArray("") << true << online("");
}

void CallerLinkTest::loopbackHost()
{
    QFETCH(QByteArray, value);
    QFETCH(bool, marker);
    QFETCH(QByteArrayList, traced);
    const MarkerFile markerFile(marker);
    if (!markerFile.usable)
        QSKIP(marker ? "/Administ.pwl cannot be created" : "/Administ.pwl exists and is not ours");
    FakeParent parent;
    if (!value.isNull())
        parent.environment.insert(QString::fromLatin1(kVariable), QString::fromUtf8(value));
    QVERIFY(parent.start());
    QVERIFY(parent.stop());
    const QByteArray port = QByteArray::number(parent.port());
    QCOMPARE(messagesFrom(parent.trace(), createTrace(port), traced.size() + 1),
             QByteArrayList{createTrace(port)} + traced);
}

void CallerLinkTest::badPort_data()
{
    QTest::addColumn<QByteArray>("port");
    // Where a parser that wraps or stops early would connect; 0: nowhere.
    QTest::addColumn<int>("misread");
    QTest::newRow("beyond 16 bits") << QByteArray("70000") << 70000 - 65536;
    QTest::newRow("just beyond") << QByteArray("65536") << 0;
    QTest::newRow("negative") << QByteArray("-1") << 65535;
    QTest::newRow("letters") << QByteArray("port") << 0;
    QTest::newRow("digits, then letters") << QByteArray("4465x") << 4465;
}

void CallerLinkTest::badPort()
{
    QFETCH(QByteArray, port);
    QFETCH(int, misread);
    QTcpServer trap;
    if (misread != 0 && !trap.listen(QHostAddress::LocalHost, quint16(misread)))
        qInfo("port %d is taken: a misread port goes unnoticed", misread);
    FakeParent parent;
    parent.environment.insert(QString::fromLatin1(kVariable), QStringLiteral("yes"));
    parent.launch({kCode, parent.dir(), QString::fromLatin1(port)});
    QCOMPARE(parent.waitForExit(), 0);
    QVERIFY(!trap.hasPendingConnections());
    QCOMPARE(messagesFrom(parent.trace(), createTrace(port), 5).constFirst(), createTrace(port));
    QVERIFY(parent.trace().endsWith("]: Received caller socket error: Connection Refused\r\n"));
}

// No connection is made and no input is read; the agent waits until it is
// ended.
void CallerLinkTest::moreThanThreeArguments()
{
    FakeParent parent;
    parent.launch({kCode, parent.dir(), QString::number(parent.port()), "extra"});
    QVERIFY(QTest::qWaitFor([&] { return parent.trace().contains("Caller Socket Ready"); }, 30000));
    QVERIFY(!parent.acceptConnection(1000));
    QCOMPARE(parent.agent.state(), QProcess::Running);
    parent.agent.kill();
    parent.agent.waitForFinished(10000);

    QCOMPARE(parent.agent.readAllStandardOutput(), QByteArray());
    const QByteArray trace = parent.trace();
    QCOMPARE(messagesFrom(trace, createTrace(""), 2),
             (QByteArrayList{createTrace(""), "Caller Socket Ready\n"}));
    QVERIFY(!trace.contains("connecting to"));
    QVERIFY(!trace.contains(kVariable));
}

// Nagle's algorithm is off on the agent's end, so that no reply waits for
// the acknowledgement of the one before.
void CallerLinkTest::repliesNotHeldBack()
{
    FakeParent parent;
    QVERIFY(parent.start());
    parent.send("i ping\n");
    QCOMPARE(parent.readLine(), QByteArray("i ping\n"));
    const int noDelay = agentNoDelay(parent.agent.processId(), parent.link->peerPort());
    QVERIFY(parent.stop());
    if (noDelay < 0)
        QSKIP("the agent's socket cannot be examined (pidfd_getfd)");
    QCOMPARE(noDelay, 1);
}

// The agent runs as root here, the listener as a uid of no user: the agent
// ends with status 3 before it reads the ping, and says why in the trace.
void CallerLinkTest::foreignListenerRefused()
{
    const uid_t uid = unusedUid();
    ForeignListener listener(uid);
    QVERIFY(listener.port != 0);
    FakeParent parent;
    parent.environment.insert(QString::fromLatin1(kVariable), QStringLiteral("yes"));
    parent.launch({kCode, parent.dir(), QString::number(listener.port)});
    QCOMPARE(parent.waitForExit(), 3);
    QCOMPARE(listener.bytesReceived(), 0L);
    const QByteArray refusal = "Caller link refused: the parent's end [127.0.0.1]:" + QByteArray::number(listener.port)
                               + " belongs to uid " + QByteArray::number(uid) + ", neither this user (uid "
                               + QByteArray::number(geteuid()) + ") nor root";
    QCOMPARE(TraceMessages(parent.trace()).constLast(), refusal);
}

QTEST_GUILESS_MAIN(CallerLinkTest)
#include "tst_callerlink.moc"
