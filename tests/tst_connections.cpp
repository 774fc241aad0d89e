// The agent's master connections, through the real agent, the real scripts
// and real OpenSSH test hosts, counted by the logins each host's sshd
// accepted: one login per user@host:port for the agent's life; a master
// that died is replaced by one new login, a changed host key is still
// refused; no master outlives the agent however it ends; the stop's checks
// answer through the master while pam_nologin refuses new logins; another
// user gets a master of their own.
#include "fakeparent.h"
#include "realscripts.h"
#include "testhosts.h"
#include "tracetexts.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <memory>

namespace {

enum Host { Lifecycle, Dying, Ending, Nologin, Users, HostCount };

const QByteArray kInstalled = "d InstallService 0 \n";
const QByteArray kRemoved = "d RemoveService 0 \n";

QByteArray discovered(int code)
{
    return "d Kestrid " + QByteArray::number(code) + " \n";
}

} // namespace

class ConnectionsTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void oneLoginForDiscoveryInstallAndRemoval();
    void deadMasterReplaced_data();
    void deadMasterReplaced();
    void noMasterOutlivesTheAgent_data();
    void noMasterOutlivesTheAgent();
    void checksThroughTheMasterUnderNologin();
    void anotherUserGetsItsOwnMaster();

private:
    bool startAgent(FakeParent &parent);
    QByteArray discover(FakeParent &parent, int host, const QString &user, const QString &password);
    QByteArray discover(FakeParent &parent, int host)
    {
        return discover(parent, host, hosts->loginUser(), hosts->loginPassword());
    }
    QByteArray installLine(int host) const
    {
        return "d InstallService tgt " + hosts->address(host).toUtf8() + ' ' + hosts->loginUser().toUtf8() + ' '
            + hosts->loginPassword().toUtf8() + " svc.sh Svc start 0 0\n";
    }

    std::unique_ptr<TestHosts> hosts;
};

void ConnectionsTest::initTestCase()
{
    hosts = std::make_unique<TestHosts>(HostCount);
    if (!hosts->isRunning())
        QSKIP(qPrintable(hosts->errorText()));
}

void ConnectionsTest::cleanupTestCase()
{
    hosts.reset();
}

bool ConnectionsTest::startAgent(FakeParent &parent)
{
    if (!PlaceRealScripts(parent))
        return false;
    parent.writeScript(QStringLiteral("svc.sh"), "exec sleep 1000\n");
    return parent.start();
}

QByteArray ConnectionsTest::discover(FakeParent &parent, int host, const QString &user, const QString &password)
{
    parent.send("d Kestrid target " + hosts->address(host).toUtf8() + ' ' + user.toUtf8() + ' ' + password.toUtf8()
                + '\n');
    return parent.readLine(60000);
}

void ConnectionsTest::oneLoginForDiscoveryInstallAndRemoval()
{
    const int host = Lifecycle;
    const int before = hosts->logins(host);
    FakeParent parent;
    QVERIFY(startAgent(parent));
    QCOMPARE(discover(parent, host), discovered(0));
    parent.send(installLine(host));
    QCOMPARE(parent.readLine(60000), kInstalled);
    // Both descriptions of the host (the discovery's and the install's).
    parent.send("d RemoveService 0\n");
    QCOMPARE(parent.readLinesSorted(2), QByteArrayList(2, kRemoved));
    QCOMPARE(discover(parent, host), discovered(0));
    QCOMPARE(hosts->logins(host) - before, 1);
    QCOMPARE(MasterSockets(parent).size(), 1);
    QVERIFY(parent.stop());
}

void ConnectionsTest::deadMasterReplaced_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("code");
    QTest::addColumn<int>("logins");
    QTest::newRow("its ssh killed") << "kill" << 0 << 2;
    QTest::newRow("the host's sshd restarted") << "restart" << 0 << 2;
    QTest::newRow("the host's key changed") << "rekey" << 5 << 1;
}

void ConnectionsTest::deadMasterReplaced()
{
    QFETCH(QString, how);
    QFETCH(int, code);
    QFETCH(int, logins);
    const int host = Dying;
    const int before = hosts->logins(host);
    FakeParent parent;
    QVERIFY(startAgent(parent));
    QCOMPARE(discover(parent, host), discovered(0));
    const QStringList masters = ConnectionProcesses(parent).filter(QStringLiteral("[mux]"));
    QCOMPARE(masters.size(), 1);
    if (how == QLatin1String("kill"))
        QProcess::execute(QStringLiteral("kill"), {QStringLiteral("-KILL"), masters.first().section(QLatin1Char(' '), 0, 0)});
    else if (how == QLatin1String("restart"))
        QVERIFY(hosts->restart(host));
    else
        QVERIFY(hosts->rekey(host));
    QCOMPARE(discover(parent, host), discovered(code));
    QCOMPARE(hosts->logins(host) - before, logins);
    QVERIFY(parent.stop());
    if (how == QLatin1String("rekey"))
        QFile::remove(parent.path(QStringLiteral("state/known_hosts")));
}

void ConnectionsTest::noMasterOutlivesTheAgent_data()
{
    QTest::addColumn<QString>("end");
    QTest::newRow("it stops") << "stop";
    QTest::newRow("its link closes") << "close";
    QTest::newRow("SIGTERM") << "term";
    QTest::newRow("SIGKILL") << "kill";
}

void ConnectionsTest::noMasterOutlivesTheAgent()
{
    QFETCH(QString, end);
    FakeParent parent;
    QVERIFY(startAgent(parent));
    QCOMPARE(discover(parent, Ending), discovered(0));
    QCOMPARE(discover(parent, Ending, hosts->plainUser(), hosts->plainPassword()), discovered(0));
    QCOMPARE(MasterSockets(parent).size(), 2);
    QCOMPARE(ConnectionProcesses(parent).filter(QStringLiteral("[mux]")).size(), 2);
    if (end == QLatin1String("stop"))
        QVERIFY(parent.stop());
    else if (end == QLatin1String("close"))
        parent.link->close();
    else if (end == QLatin1String("term"))
        parent.agent.terminate();
    else
        parent.agent.kill();
    QVERIFY(parent.agent.state() == QProcess::NotRunning || parent.agent.waitForFinished(30000));
    QTRY_VERIFY_WITH_TIMEOUT(ConnectionProcesses(parent).isEmpty(), 15000);
    QVERIFY(MasterSockets(parent).isEmpty());
    QVERIFY(!QFile::exists(parent.path(QStringLiteral("state/run"))) || QDir(parent.path(QStringLiteral("state/run"))).isEmpty());
}

void ConnectionsTest::checksThroughTheMasterUnderNologin()
{
    const int host = Nologin;
    hosts->run(host, {hosts->hostDir(host) + QStringLiteral("/complete-reboot")});
    const int before = hosts->logins(host);
    FakeParent parent;
    QVERIFY(startAgent(parent));
    parent.send(installLine(host));
    QCOMPARE(parent.readLine(60000), kInstalled);
    parent.send("d RemoveService 1 60 soon\n");
    QCOMPARE(parent.readLinesSorted(2), QByteArrayList({"RebootServerFinished 0 \n", kRemoved}));
    // A new login of the test user is refused now.
    QFile passwordFile(hosts->dir() + QStringLiteral("/users/LOGIN_PASSWORD"));
    QProcess login;
    login.start(QStringLiteral("sshpass"),
                {QStringLiteral("-f"), passwordFile.fileName(), QStringLiteral("ssh"), QStringLiteral("-F"),
                 QStringLiteral("/dev/null"), QStringLiteral("-o"), QStringLiteral("StrictHostKeyChecking=no"),
                 QStringLiteral("-o"), QStringLiteral("UserKnownHostsFile=/dev/null"), QStringLiteral("-l"),
                 hosts->loginUser(), hosts->address(host), QStringLiteral("true")});
    QVERIFY(login.waitForFinished(30000));
    QVERIFY(login.exitCode() != 0);
    QVERIFY(parent.stop(60000));
    const QByteArrayList trace = TraceMessages(parent.trace());
    QVERIFY(trace.contains("Kestrid.sh stdout [shutdown of " + hosts->address(host).toUtf8() + ": a shutdown is scheduled]"));
    QVERIFY(trace.contains("Shutdown of " + hosts->address(host).toUtf8() + " confirmed"));
    QCOMPARE(hosts->logins(host) - before, 1);
}

void ConnectionsTest::anotherUserGetsItsOwnMaster()
{
    const int host = Users;
    const int before = hosts->logins(host);
    FakeParent parent;
    QVERIFY(startAgent(parent));
    for (int round = 0; round < 2; ++round) {
        QCOMPARE(discover(parent, host), discovered(0));
        QCOMPARE(discover(parent, host, hosts->plainUser(), hosts->plainPassword()), discovered(0));
    }
    QCOMPARE(hosts->logins(host) - before, 2);
    QCOMPARE(MasterSockets(parent).size(), 2);
    QVERIFY(parent.stop());
}

QTEST_GUILESS_MAIN(ConnectionsTest)
#include "tst_connections.moc"
