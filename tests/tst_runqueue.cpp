// Bursts of runs under the common limit of 1,024 open files: 1,000
// overlapping installs all run and are each answered once, with no
// descriptor or child left behind; a removal with hundreds of entries queues
// its runs and the parent's pings are answered while they wait.
#include "fakeparent.h"

#include <QDir>
#include <QTest>

#include <sys/resource.h>

namespace {

constexpr int kInstalls = 1000;
constexpr int kTargets = 300;

// The agent runs with 1,024 open files at most, soft and hard.
void limitDescriptors(FakeParent &parent)
{
    parent.agent.setChildProcessModifier([] {
        const struct rlimit limit = {1024, 1024};
        setrlimit(RLIMIT_NOFILE, &limit);
    });
}

int openDescriptors(qint64 pid)
{
    return int(QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size());
}

// Children of `pid`, zombies included.
int childProcesses(qint64 pid)
{
    int count = 0;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 1 && fields.at(1).toLongLong() == pid)
            ++count;
    }
    return count;
}

} // namespace

class RunQueueTest : public QObject
{
    Q_OBJECT

private slots:
    void thousandOverlappingInstalls();
    void removalOfManyTargetsKeepsPingsAnswered();
};

void RunQueueTest::thousandOverlappingInstalls()
{
    FakeParent parent;
    limitDescriptors(parent);
    // Each run marks itself and stays a while, so that the runs overlap.
    parent.writeScript(QStringLiteral("Varnholt.sh"), "touch \"ran.$TARVO_SERVICE_NAME\"\nsleep 0.2\nexit 0\n");
    QVERIFY(parent.start());
    parent.send("i ping\n");
    QCOMPARE(parent.readLine(), QByteArray("i ping\n"));
    const qint64 agent = parent.agent.processId();
    const int descriptorsBefore = openDescriptors(agent);

    QByteArray burst;
    for (int i = 0; i < kInstalls; ++i)
        burst += "d InstallService t h u p e svc" + QByteArray::number(i) + " v 0 s\n";
    parent.send(burst);
    int answered = 0;
    for (; answered < kInstalls; ++answered) {
        const QByteArray reply = parent.readLine(120000);
        QCOMPARE(reply, QByteArray("d InstallService 0 \n"));
    }
    QVERIFY(parent.silentFor(300));
    const QStringList marks = QDir(parent.dir()).entryList({QStringLiteral("ran.svc*")}, QDir::Files);
    QCOMPARE(marks.size(), kInstalls);
    QTRY_COMPARE_WITH_TIMEOUT(childProcesses(agent), 0, 10000);
    QTRY_COMPARE_WITH_TIMEOUT(openDescriptors(agent), descriptorsBefore, 10000);
    QVERIFY(parent.stop());
}

void RunQueueTest::removalOfManyTargetsKeepsPingsAnswered()
{
    FakeParent parent;
    limitDescriptors(parent);
    // Removal runs last a second each: hundreds of them outlast a ping.
    parent.writeScript(QStringLiteral("Varnholt.sh"),
                       "[ \"$TARVO_SERVICE_CONTROL\" = stop ] && sleep 1\nexit 0\n");
    QVERIFY(parent.start());
    // Every describing request adds the target once more.
    QByteArray describe;
    for (int i = 0; i < kTargets; ++i)
        describe += "d InstallService t h u p e n start 0 s\n";
    parent.send(describe);
    for (int i = 0; i < kTargets; ++i)
        QCOMPARE(parent.readLine(60000), QByteArray("d InstallService 0 \n"));

    parent.send("d RemoveService 0\n");
    parent.send("i ping\n");
    int removed = 0;
    bool pinged = false;
    while (removed < kTargets) {
        const QByteArray reply = parent.readLine(120000);
        // Answered while removal runs still wait or run: the loop ends
        // with the last removal's reply.
        if (reply == "i ping\n") {
            pinged = true;
            continue;
        }
        QCOMPARE(reply, QByteArray("d RemoveService 0 \n"));
        ++removed;
    }
    QVERIFY(pinged);
    QVERIFY(parent.stop());
}

QTEST_GUILESS_MAIN(RunQueueTest)
#include "tst_runqueue.moc"
