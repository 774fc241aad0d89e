// A killed agent leaves no run behind: after SIGKILL of the agent during a
// hung run (a fake script that ends its child on SIGTERM, as the real ones
// do, and the real discovery of a target that accepts the connection and
// never answers), no process of the run (the script and all it started,
// whatever process group) remains within a few seconds.
#include "fakeparent.h"
#include "processtable.h"
#include "realscripts.h"

#include <QFile>
#include <QTcpServer>
#include <QTest>

#include <csignal>

namespace {

// A loopback address that is not the local machine to the scripts.
const char kSilentAddress[] = "127.0.0.254";
constexpr int kGoneWithinMs = 5000;

// The agent's one child: the script, which leads the run's process group.
qint64 scriptOf(qint64 agent)
{
    for (const ProcessStat &process : ProcessTable()) {
        if (process.parent == agent && process.state != 'Z')
            return process.pid;
    }
    return 0;
}

// The script and its descendants; timeout(1) leads a group of its own.
QList<qint64> runProcesses(qint64 script)
{
    const QList<ProcessStat> all = ProcessTable();
    QList<qint64> run = {script};
    for (qsizetype next = 0; next < run.size(); ++next) {
        for (const ProcessStat &process : all) {
            if (process.parent == run.at(next) && process.state != 'Z')
                run.append(process.pid);
        }
    }
    return run;
}

// Those of `pids` still alive, zombies (pid 1 reaps lazily) not counted.
int alive(const QList<qint64> &pids)
{
    int count = 0;
    for (const ProcessStat &process : ProcessTable()) {
        if (pids.contains(process.pid) && process.state != 'Z')
            ++count;
    }
    return count;
}

enum class Run { FakeScript, SilentTargetDiscovery };

} // namespace

Q_DECLARE_METATYPE(Run)

class AgentKilledTest : public QObject
{
    Q_OBJECT

private slots:
    void noRunOutlivesTheAgent_data();
    void noRunOutlivesTheAgent();
};

void AgentKilledTest::noRunOutlivesTheAgent_data()
{
    QTest::addColumn<Run>("run");
    QTest::newRow("fake script") << Run::FakeScript;
    QTest::newRow("discovery of a silent target") << Run::SilentTargetDiscovery;
}

void AgentKilledTest::noRunOutlivesTheAgent()
{
    QFETCH(Run, run);
    FakeParent parent;
    QTcpServer silent;
    if (run == Run::FakeScript) {
        parent.writeScript(QStringLiteral("Varnholt.sh"),
                           "trap 'kill \"$child\"; exit 143' TERM\nsleep 3600 &\nchild=$!\nwait\n");
    } else {
        QVERIFY(PlaceRealScripts(parent));
        // Accepts the connection and never sends a greeting.
        QVERIFY(silent.listen(QHostAddress(QString::fromLatin1(kSilentAddress))));
        QFile config(parent.path(QStringLiteral("ssh_config")));
        QVERIFY(config.open(QIODevice::WriteOnly));
        config.write("Port " + QByteArray::number(silent.serverPort()) + "\n");
        config.close();
        parent.environment.insert(QStringLiteral("KESTRID_SSH_CONFIG"), config.fileName());
        parent.environment.insert(QStringLiteral("KESTRID_CONNECT_TIMEOUT"), QStringLiteral("60"));
    }
    QVERIFY(parent.start());
    parent.send(run == Run::FakeScript ? QByteArray("d InstallService t h u p e n v 0 s\n")
                                       : "d Kestrid host " + QByteArray(kSilentAddress) + " admin pw\n");
    const qint64 agent = parent.agent.processId();
    qint64 script = 0;
    QTRY_VERIFY_WITH_TIMEOUT((script = scriptOf(agent)) > 0, 10000);
    if (run == Run::FakeScript)
        QTRY_VERIFY_WITH_TIMEOUT(runProcesses(script).size() >= 2, 10000); // the script and its sleep
    else
        QTRY_VERIFY_WITH_TIMEOUT(silent.hasPendingConnections() || silent.waitForNewConnection(100), 20000);
    const QList<qint64> runBefore = runProcesses(script);
    QVERIFY(runBefore.size() >= 2);

    ::kill(pid_t(agent), SIGKILL);
    QVERIFY(parent.agent.waitForFinished(10000));
    QTRY_COMPARE_WITH_TIMEOUT(alive(runBefore), 0, kGoneWithinMs);
}

QTEST_GUILESS_MAIN(AgentKilledTest)
#include "tst_agentkilled.moc"
