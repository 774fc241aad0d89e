// Bursts of runs under the common limit of 1,024 open files: 1,000
// overlapping installs all run and are each answered once, with no
// descriptor or child left behind; a removal with hundreds of entries queues
// its runs and the parent's pings are answered while they wait; a removal
// over tens of thousands of entries holds bounded memory, the runs beyond
// the queue's bound are answered as not started, and pings stay answered;
// with room for many runs at a time, such a removal starts that many at once
// and queues the rest; runs that cannot start leave no descriptor open.
#include "fakeparent.h"
#include "processtable.h"
#include "tracetexts.h"

#include <QDir>
#include <QElapsedTimer>
#include <QTest>

#include <algorithm>
#include <sys/resource.h>

namespace {

constexpr int kInstalls = 1000;
constexpr int kTargets = 300;
// The queue's bound (kMaxWaitingRuns) and the waiting discoveries that fill
// part of it before the removal.
constexpr int kQueueBound = 50000;
constexpr int kWaitingDiscoveries = 30000;
constexpr int kAddFiles = 1000;
// What the agent's resident memory may grow by: tens of thousands of waiting
// runs of a few hundred bytes each (more under the sanitizers), far from one
// copy of the removal's entries a run.
constexpr qint64 kMemoryGrowthBoundKiB = 200 * 1024;

// The agent runs with 1,024 open files at most, soft and hard.
void limitDescriptors(FakeParent &parent)
{
    parent.agent.setChildProcessModifier([] {
        const struct rlimit limit = {1024, 1024};
        setrlimit(RLIMIT_NOFILE, &limit);
    });
}

// A figure of /proc/PID/status in KiB ("VmRSS", "VmHWM").
qint64 memoryKiB(qint64 pid, const QByteArray &name)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith(name + ':'))
            return line.mid(name.size() + 1).trimmed().split(' ').constFirst().toLongLong();
    }
    return -1;
}

int openDescriptors(qint64 pid)
{
    return int(QDir(QStringLiteral("/proc/%1/fd").arg(pid)).entryList(QDir::NoDotAndDotDot | QDir::AllEntries).size());
}

// Children of `pid`, zombies included.
int childProcesses(qint64 pid)
{
    const QList<ProcessStat> all = ProcessTable();
    return int(std::count_if(all.begin(), all.end(), [pid](const ProcessStat &process) { return process.parent == pid; }));
}

} // namespace

class RunQueueTest : public QObject
{
    Q_OBJECT

private slots:
    void thousandOverlappingInstalls();
    void removalOfManyTargetsKeepsPingsAnswered();
    void removalFanOutBounded();
    void removalFanOutStartsUpToTheLimit();
    void failedStartsLeaveNoDescriptor();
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

// One run at a time, held by an install that hangs; its additional files make
// every later run's entries large. Waiting discoveries describe the target
// tens of thousands of times; the removal then asks for a run per entry.
void RunQueueTest::removalFanOutBounded()
{
    FakeParent parent;
    parent.agent.setChildProcessModifier([] {
        const struct rlimit limit = {70, 70};
        setrlimit(RLIMIT_NOFILE, &limit);
    });
    parent.writeScript(QStringLiteral("Varnholt.sh"), "sleep 3600\n");
    parent.writeScript(QStringLiteral("quilm0.sh"), "exit 0\n");
    // Under AddressSanitizer freed memory waits in a quarantine (256 MiB by
    // default), which is not the agent's: keep it small for this measure.
    const QString sanitizer = parent.environment.value(QStringLiteral("ASAN_OPTIONS"));
    if (!sanitizer.isEmpty())
        parent.environment.insert(QStringLiteral("ASAN_OPTIONS"), sanitizer + QStringLiteral(":quarantine_size_mb=16"));
    QVERIFY(parent.start());
    QByteArray install = "d InstallService t 127.0.0.1 u p e n start 0 s";
    for (int i = 0; i < kAddFiles; ++i)
        install += " file" + QByteArray::number(1000000 + i);
    parent.send(install + "\n");
    QTRY_VERIFY_WITH_TIMEOUT(parent.trace().contains("d Kestrid 0: started Kestrid"), 10000);
    const qint64 agent = parent.agent.processId();
    const qint64 residentBefore = memoryKiB(agent, "VmRSS");

    QByteArray discoveries;
    for (int i = 0; i < kWaitingDiscoveries; ++i)
        discoveries += "d Kestrid host 127.0.0.1 u p\n";
    parent.send(discoveries);
    parent.send("i ping\n");
    // Generous: the ping waits behind every discovery line, not for a run.
    QCOMPARE(parent.readLine(60000), QByteArray("i ping\n"));

    // One entry per describing request: the install and the discoveries.
    const int entries = 1 + kWaitingDiscoveries;
    const int refused = entries - (kQueueBound - kWaitingDiscoveries);
    QElapsedTimer sincePing;
    parent.send("d RemoveService 0\ni ping\n");
    sincePing.start();
    for (int i = 0; i < refused; ++i)
        QCOMPARE(parent.readLine(60000), QByteArray("d RemoveService 1 Unable to start Varnholt.sh 0\n"));
    QCOMPARE(parent.readLine(60000), QByteArray("i ping\n"));
    qInfo("the ping behind the removal was answered after %lld ms", sincePing.elapsed());
    parent.send("i ping\n");
    QCOMPARE(parent.readLine(60000), QByteArray("i ping\n"));

    const qint64 peakGrowth = memoryKiB(agent, "VmHWM") - residentBefore;
    qInfo("resident memory grew by %lld KiB at its peak", peakGrowth);
    QVERIFY2(peakGrowth < kMemoryGrowthBoundKiB, QByteArray::number(peakGrowth).constData());
    QVERIFY(TraceMessages(parent.trace()).contains("Run of ./Varnholt.sh not started: "
                                                   + QByteArray::number(kQueueBound) + " runs wait already"));
    parent.link->close();
    QCOMPARE(parent.waitForExit(60000), 0);
}

// With room for the most runs at a time, a removal over thousands of entries
// starts that many at once, the rest wait, and a ping sent behind it is
// answered while they do.
void RunQueueTest::removalFanOutStartsUpToTheLimit()
{
    constexpr int kMostAtOnce = 256;
    constexpr int kEntries = 20000;
    FakeParent parent;
    parent.agent.setChildProcessModifier([] {
        const struct rlimit limit = {4096, 4096};
        setrlimit(RLIMIT_NOFILE, &limit);
    });
    parent.writeScript(QStringLiteral("Varnholt.sh"), "exec sleep 3600\n");
    QVERIFY(parent.start());
    // Without its script each discovery is answered at once as not started,
    // and still describes the target once more.
    QByteArray discoveries;
    for (int i = 0; i < kEntries; ++i)
        discoveries += "d Kestrid host 127.0.0.1 u p\n";
    parent.send(discoveries);
    for (int i = 0; i < kEntries; ++i)
        QCOMPARE(parent.readLine(60000), QByteArray("d Kestrid 1 Unable to start Quilm0 0\n"));

    QElapsedTimer sincePing;
    parent.send("d RemoveService 0\ni ping\n");
    sincePing.start();
    QCOMPARE(parent.readLine(60000), QByteArray("i ping\n"));
    qInfo("the ping behind the removal was answered after %lld ms", sincePing.elapsed());
    QCOMPARE(childProcesses(parent.agent.processId()), kMostAtOnce);
    QVERIFY(traceHas(parent, "Run of ./Varnholt.sh queued, " + QByteArray::number(kEntries - kMostAtOnce)
                                 + " waiting"));
    parent.link->close();
    QCOMPARE(parent.waitForExit(60000), 0);
}

// A run whose script cannot be executed holds nothing open afterwards, so
// that a missing script never wears the agent's descriptors down.
void RunQueueTest::failedStartsLeaveNoDescriptor()
{
    constexpr int kFailedStarts = 500;
    FakeParent parent;
    QVERIFY(parent.start());
    parent.send("i ping\n");
    QCOMPARE(parent.readLine(), QByteArray("i ping\n"));
    const qint64 agent = parent.agent.processId();
    const int descriptorsBefore = openDescriptors(agent);
    QByteArray discoveries;
    for (int i = 0; i < kFailedStarts; ++i)
        discoveries += "d Kestrid host 127.0.0.1 u p\n";
    parent.send(discoveries + "d RemoveService 0\n");
    for (int i = 0; i < kFailedStarts; ++i)
        QCOMPARE(parent.readLine(), QByteArray("d Kestrid 1 Unable to start Quilm0 0\n"));
    for (int i = 0; i < kFailedStarts; ++i)
        QCOMPARE(parent.readLine(), QByteArray("d RemoveService 1 Unable to start Varnholt.sh 0\n"));
    QCOMPARE(openDescriptors(agent), descriptorsBefore);
    QVERIFY(parent.stop());
}

QTEST_GUILESS_MAIN(RunQueueTest)
#include "tst_runqueue.moc"
