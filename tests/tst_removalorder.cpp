// A removal that asks for a reboot, seen from the parent and in the trace:
// its removal runs and then its reboot run start at once while there is room,
// so the reboot's texts stand together, its start among them, with nothing
// else inside; its environment block and both replies follow the request.
// Beyond the run limit the runs wait in the queue with the queue's texts,
// and the reboot, last in line, still traces its whole sequence when it
// really starts.
#include "fakeparent.h"
#include "tracetexts.h"

#include <QFile>
#include <QTest>

#include <sys/resource.h>

namespace {

const QByteArray kHostInfo = "d GetHostInfo tgt 10.1.2.3 admin s3cret svc.exe Svc start 0\n";
const QByteArray kRemoving = "RemoveService is removing service Svc from 10.1.2.3\n";
const QByteArrayList kRebootSequence = {"Start of RebootLinuxHost", "RebootLinuxHost Set EVs",
                                        "d RemoveService 0 started Varnholt.sh", "End of RebootLinuxHost"};

// Records each run's environment in env.<verb>; a removal run ("stop")
// waits for the file "release" when it exists as "hold"; the stop's check
// confirms the shutdown at once.
const QByteArray kControlScript = "case \"$TARVO_SERVICE_CONTROL\" in\n"
                                  "checkservice) exit 77 ;;\n"
                                  "stop) while [ -e hold ] && [ ! -e release ]; do sleep 0.05; done ;;\n"
                                  "esac\n"
                                  "cat /proc/$$/environ > \"env.$TARVO_SERVICE_CONTROL\"\n"
                                  "exit 0\n";

// The trace messages from the first `first` to the first `last` after it,
// both included; empty when either is missing.
QByteArrayList between(const QByteArrayList &messages, const QByteArray &first, const QByteArray &last)
{
    const qsizetype from = messages.indexOf(first);
    const qsizetype to = from < 0 ? -1 : messages.indexOf(last, from);
    return to < 0 ? QByteArrayList() : messages.mid(from, to - from + 1);
}

void touch(const FakeParent &parent, const QString &name)
{
    QFile(parent.path(name)).open(QIODevice::WriteOnly);
}

} // namespace

class RemovalOrderTest : public QObject
{
    Q_OBJECT

private slots:
    void rebootFollowsAtOnce_data();
    void rebootFollowsAtOnce();
    void beyondTheRunLimit();
};

void RemovalOrderTest::rebootFollowsAtOnce_data()
{
    QTest::addColumn<QByteArray>("removal");
    QTest::addColumn<QByteArray>("rebootArgs");
    // The delay in seconds becomes whole minutes, rounded up, or "now"; the
    // message is everything after the fourth blank, the line end included.
    const struct
    {
        const char *name;
        const char *removal;
        const char *rebootArgs;
    } rows[] = {
        {"delay absent", "d RemoveService 1\n", " -r +now  "},
        {"delay zero", "d RemoveService 1 0\n", " -r +now  "},
        {"delay negative", "d RemoveService 1 -60 msg\n", " -r +now msg\n "},
        {"delay not a number", "d RemoveService 1 soon msg\n", " -r +now msg\n "},
        {"59 seconds", "d RemoveService 1 59 msg\n", " -r +1 msg\n "},
        {"60 seconds", "d RemoveService 1 60 msg\n", " -r +1 msg\n "},
        {"61 seconds", "d RemoveService 1 61 msg\n", " -r +2 msg\n "},
        {"120 seconds", "d RemoveService 1 120 msg\n", " -r +2 msg\n "},
        {"121 seconds", "d RemoveService 1 121 msg\n", " -r +3 msg\n "},
        {"delay is the last field", "d RemoveService 1 300\n", " -r +5  "},
        {"switch 2", "d RemoveService 2 60 msg\n", " -r +1 msg\n "},
        {"switch -1", "d RemoveService -1 60 msg\n", " -r +1 msg\n "},
        {"message after the fourth blank", "d RemoveService 1 300 Going down now\n", " -r +5 Going down now\n "},
        // Two blanks before the delay: a field separator once, yet two of the
        // four blanks before the message.
        {"message counts every blank", "d RemoveService 1  90 msg\n", " -r +2 90 msg\n "},
        {"message with %", "d RemoveService 1 60 100% done %1 %%\n", " -r +1 100% done %1 %%\n "},
    };
    for (const auto &row : rows)
        QTest::newRow(row.name) << QByteArray(row.removal) << QByteArray(row.rebootArgs);
}

// The parent's removal comes first; the agent asks for the target and the
// parent's answer describes it, then the removal and its reboot run.
void RemovalOrderTest::rebootFollowsAtOnce()
{
    QFETCH(QByteArray, removal);
    QFETCH(QByteArray, rebootArgs);
    FakeParent parent;
    parent.writeScript(QStringLiteral("Varnholt.sh"), kControlScript);
    QVERIFY(parent.start());
    parent.send(removal);
    QCOMPARE(parent.readLine(), QByteArray("d GetHostInfo\n"));
    parent.send(kHostInfo);
    QCOMPARE(parent.readLinesSorted(2), (QByteArrayList{"RebootServerFinished 0 \n", "d RemoveService 0 \n"}));

    const QByteArrayList messages = TraceMessages(parent.trace());
    QCOMPARE(between(messages, kRemoving, kRebootSequence.last()), QByteArrayList{kRemoving} + kRebootSequence);
    QCOMPARE(parent.environmentFile(QStringLiteral("env.reboot")),
             parent.agentEnvironment()
                 + EntryList(RunEntries::Reboot(rebootArgs.toStdString(), "10.1.2.3", "admin", "s3cret")));
    QVERIFY(parent.stop(60000));
}

// Two runs at a time; five described targets hold both places with their
// first two removal runs, so the other three and the reboot wait.
void RemovalOrderTest::beyondTheRunLimit()
{
    constexpr int kTargets = 5;
    FakeParent parent;
    // 64 descriptors reserved, 6 a run: room for two runs.
    parent.agent.setChildProcessModifier([] {
        const struct rlimit limit = {64 + 2 * 6, 64 + 2 * 6};
        setrlimit(RLIMIT_NOFILE, &limit);
    });
    parent.writeScript(QStringLiteral("Varnholt.sh"), kControlScript);
    QVERIFY(parent.start());
    const QByteArray install = "d InstallService tgt 10.1.2.3 admin s3cret svc.exe Svc start 0 0\n";
    for (int i = 0; i < kTargets; ++i) {
        parent.send(install);
        QCOMPARE(parent.readLine(), QByteArray("d InstallService 0 \n"));
    }
    touch(parent, QStringLiteral("hold"));
    parent.send("d RemoveService 1 300 Going down\n");
    // The runs beyond the limit wait, the reboot last; none of its texts yet.
    QTRY_VERIFY_WITH_TIMEOUT(traceHas(parent, "Run of ./Varnholt.sh queued, 4 waiting"), 10000);
    QCOMPARE(traceCount(parent, "Run of ./Varnholt.sh queued, "), kTargets - 2 + 1);
    QCOMPARE(traceCount(parent, "Start of RebootLinuxHost"), 0);

    touch(parent, QStringLiteral("release"));
    QByteArrayList replies = parent.readLinesSorted(kTargets + 1);
    QByteArrayList expected(kTargets, "d RemoveService 0 \n");
    expected.prepend("RebootServerFinished 0 \n");
    QCOMPARE(replies, expected);

    const QByteArrayList messages = TraceMessages(parent.trace());
    QCOMPARE(messages.count(kRemoving), kTargets);
    for (int waiting = 3; waiting >= 0; --waiting)
        QCOMPARE(messages.count("Queued run of ./Varnholt.sh started, " + QByteArray::number(waiting) + " waiting"), 1);
    // The reboot's start is the queue's last, and its texts follow it whole.
    QCOMPARE(between(messages, "Queued run of ./Varnholt.sh started, 0 waiting", kRebootSequence.last()),
             QByteArrayList{"Queued run of ./Varnholt.sh started, 0 waiting"} + kRebootSequence);
    QCOMPARE(parent.environmentFile(QStringLiteral("env.reboot")),
             parent.agentEnvironment()
                 + EntryList(RunEntries::Reboot(" -r +5 Going down\n ", "10.1.2.3", "admin", "s3cret")));
    QVERIFY(parent.stop(60000));
}

QTEST_GUILESS_MAIN(RemovalOrderTest)
#include "tst_removalorder.moc"
