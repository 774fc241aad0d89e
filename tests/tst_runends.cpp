// Script runs end with the agent: a hung script and the child it started are
// ended on every way the agent ends (the link closed, "i stop", SIGTERM,
// SIGHUP), a script that ignores SIGTERM is killed after the grace period,
// runs still waiting in the queue are answered, and the trace names the runs
// that were ended.
#include "fakeparent.h"
#include "tracetexts.h"

#include <QTest>

#include <csignal>
#include <sys/resource.h>

namespace {

const QByteArray kInstall = "d InstallService t h u p e n v 0 s\n";

// Records its pid and its background child's, then waits for the child.
const QByteArray kHangs = "sleep 3600 &\necho $! > grandchild.pid\necho $$ > script.pid\nwait\n";
const QByteArray kIgnoresTerm = "trap '' TERM\n" + kHangs;

pid_t recordedPid(const FakeParent &parent, const char *file)
{
    return pid_t(parent.file(QString::fromLatin1(file)).trimmed().toInt());
}

// Ended: no such process, or a zombie waiting for its new parent (pid 1
// reaps lazily).
bool ended(pid_t pid)
{
    if (::kill(pid, 0) != 0)
        return true;
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return true;
    const QByteArray text = stat.readAll();
    const qsizetype afterName = text.lastIndexOf(')');
    return afterName > 0 && text.mid(afterName + 2, 1) == "Z";
}

enum class End { LinkClosed, Stop, Term, Hangup };

} // namespace

Q_DECLARE_METATYPE(End)

class RunEndsTest : public QObject
{
    Q_OBJECT

private slots:
    void hungRunEnded_data();
    void hungRunEnded();
    void queuedRunsAnsweredAtStop();
};

void RunEndsTest::hungRunEnded_data()
{
    QTest::addColumn<End>("end");
    QTest::addColumn<QByteArray>("script");
    QTest::addColumn<QByteArray>("reply"); // the run's reply before the stop's
    QTest::newRow("link closed") << End::LinkClosed << kHangs << QByteArray();
    QTest::newRow("i stop") << End::Stop << kHangs << QByteArray("d InstallService 15 \n");
    QTest::newRow("SIGTERM") << End::Term << kHangs << QByteArray("d InstallService 15 \n");
    QTest::newRow("SIGHUP") << End::Hangup << kHangs << QByteArray("d InstallService 15 \n");
    QTest::newRow("i stop, SIGTERM ignored") << End::Stop << kIgnoresTerm << QByteArray("d InstallService 9 \n");
}

void RunEndsTest::hungRunEnded()
{
    QFETCH(End, end);
    QFETCH(QByteArray, script);
    QFETCH(QByteArray, reply);
    FakeParent parent;
    parent.writeScript(QStringLiteral("Varnholt.sh"), script);
    QVERIFY(parent.start());
    parent.send(kInstall);
    QTRY_VERIFY_WITH_TIMEOUT(recordedPid(parent, "script.pid") > 0, 10000);
    const pid_t scriptPid = recordedPid(parent, "script.pid");
    const pid_t grandchild = recordedPid(parent, "grandchild.pid");
    QVERIFY(grandchild > 0);

    switch (end) {
    case End::LinkClosed:
        parent.link->close();
        break;
    case End::Stop:
        parent.send("i stop\n");
        break;
    case End::Term:
        ::kill(pid_t(parent.agent.processId()), SIGTERM);
        break;
    case End::Hangup:
        ::kill(pid_t(parent.agent.processId()), SIGHUP);
        break;
    }
    if (!reply.isEmpty())
        QCOMPARE(parent.readLine(), reply);
    if (end == End::Stop)
        QCOMPARE(parent.readLine(), QByteArray("i stop 0\n"));
    QCOMPARE(parent.waitForExit(), 0);
    QTRY_VERIFY_WITH_TIMEOUT(ended(scriptPid), 10000);
    QTRY_VERIFY_WITH_TIMEOUT(ended(grandchild), 10000);

    const QByteArrayList texts = TraceMessages(parent.trace());
    QVERIFY(texts.contains("Ending run of ./Varnholt.sh (pid " + QByteArray::number(scriptPid)
                           + "): SIGTERM to its process group"));
    const bool killed = texts.contains("Run of ./Varnholt.sh (pid " + QByteArray::number(scriptPid)
                                       + ") still running: SIGKILL to its process group");
    QCOMPARE(killed, script == kIgnoresTerm);
    if (end == End::Term)
        QVERIFY(texts.contains("Received signal SIGTERM: ending"));
}

// With one run at a time (the agent's descriptor limit leaves room for one),
// the second install waits; the stop answers it as not started.
void RunEndsTest::queuedRunsAnsweredAtStop()
{
    FakeParent parent;
    parent.agent.setChildProcessModifier([] {
        const struct rlimit limit = {70, 70};
        setrlimit(RLIMIT_NOFILE, &limit);
    });
    parent.writeScript(QStringLiteral("Varnholt.sh"), kHangs);
    QVERIFY(parent.start());
    parent.send(kInstall);
    QTRY_VERIFY_WITH_TIMEOUT(recordedPid(parent, "script.pid") > 0, 10000);
    parent.send(kInstall);
    QTRY_VERIFY_WITH_TIMEOUT(TraceMessages(parent.trace()).contains("Run of ./Varnholt.sh queued, 1 waiting"),
                             10000);
    parent.send("i stop\n");
    QCOMPARE(parent.readLine(), QByteArray("d InstallService 1 Unable to start Varnholt.sh 0\n"));
    QCOMPARE(parent.readLine(), QByteArray("d InstallService 15 \n"));
    QCOMPARE(parent.readLine(), QByteArray("i stop 0\n"));
    QCOMPARE(parent.waitForExit(), 0);
    QVERIFY(TraceMessages(parent.trace()).contains("Queued run of ./Varnholt.sh not started: the agent ends"));
}

QTEST_GUILESS_MAIN(RunEndsTest)
#include "tst_runends.moc"
