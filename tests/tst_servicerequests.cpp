// The service requests seen from the parent: the field grammar and blank
// count of the install request, refused service-argument counts, additional
// files that accumulate, an IPv6 target, the host-information exchange of a
// removal that finds no target, and one removal run per described target.
#include "fakeparent.h"

#include <QTest>

namespace {

const QByteArray kInstallDone = "d InstallService 0 \n";
const QByteArray kRemove = "d RemoveService 0\n";
const QByteArray kRemoveDone = "d RemoveService 0 \n";

// An agent whose control script records each run's environment in env.run.
struct RecordingAgent : FakeParent
{
    bool start()
    {
        writeScript(QStringLiteral("Varnholt.sh"), recordingScript("run"));
        return FakeParent::start();
    }
    QByteArray recorded() const { return environmentFile(QStringLiteral("env.run")).join('\0'); }
    // Nothing else was sent before the answer to a ping.
    bool nothingPending()
    {
        send("i ping\n");
        return readLine() == "i ping\n";
    }
};

} // namespace

class ServiceRequestsTest : public QObject
{
    Q_OBJECT

private slots:
    void installFields_data();
    void installFields();
    void badServiceArgCount_data();
    void badServiceArgCount();
    void addFilesAccumulate();
    void ipv6Target();
    void hostInfoExchange();
    void hostInfoRefused_data();
    void hostInfoRefused();
    void oneRemovalPerDescribedTarget();
};

void ServiceRequestsTest::installFields_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("refusal"); // empty: the run starts
    QTest::addColumn<QByteArrayList>("entries");

    QTest::newRow("six blanks") << QByteArray("d InstallService t h u p e\n")
                                << QByteArray("d InstallService 1 6 args sent minimum args 7 required\n")
                                << QByteArrayList();
    QTest::newRow("seven blanks") << QByteArray("d InstallService t h u p e n\n") << QByteArray()
                                  << EntryList(RunEntries::Install("h", "u", "p", "e", "n", "", "0", "", "", ""));
    // Every blank of a run counts, but a run separates only once.
    QTest::newRow("runs of blanks") << QByteArray("d InstallService  t  h  u\n") << QByteArray()
                                    << EntryList(RunEntries::Install("h", "u", "", "", "", "", "0", "", "", ""));
    QTest::newRow("runs of blanks, too few") << QByteArray("d InstallService t  h  u\n")
                                             << QByteArray("d InstallService 1 6 args sent minimum args 7 required\n")
                                             << QByteArrayList();
    QTest::newRow("count 2, one argument") << QByteArray("d InstallService t h u p e n v 2 x\n") << QByteArray()
                                           << EntryList(RunEntries::Install("h", "u", "p", "e", "n", "v", "2", "x  ", "", ""));
    QTest::newRow("count not a number") << QByteArray("d InstallService t h u p e n v two a b\n") << QByteArray()
                                        << EntryList(RunEntries::Install("h", "u", "p", "e", "n", "v", "0", "", "a", "b "));
    QTest::newRow("count with sign") << QByteArray("d InstallService t h u p e n v +1 a s f1 f2\n") << QByteArray()
                                     << EntryList(RunEntries::Install("h", "u", "p", "e", "n", "v", "1", "a ", "s", "f1 f2 "));
}

void ServiceRequestsTest::installFields()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, refusal);
    QFETCH(QByteArrayList, entries);
    RecordingAgent parent;
    QVERIFY(parent.start());
    parent.send(request);
    if (refusal.isEmpty()) {
        QCOMPARE(parent.readLine(), kInstallDone);
        QCOMPARE(parent.recorded(), parent.expectedBlock(entries));
    } else {
        QCOMPARE(parent.readLine(), refusal);
        QVERIFY(parent.nothingPending());
        QVERIFY(parent.trace().contains(": " + refusal + "\r\n"));
        // Nothing was described: a removal asks for the target.
        parent.send(kRemove);
        QCOMPARE(parent.readLine(), QByteArray("d GetHostInfo\n"));
    }
    QVERIFY(parent.stop());
}

void ServiceRequestsTest::badServiceArgCount_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArray>("refusal");
    QTest::newRow("install, negative") << QByteArray("d InstallService t 10.9.9.9 x y e2 n2 v -1 s f9\n")
                                       << QByteArray("d InstallService 1 invalid service argument count -1\n");
    QTest::newRow("host information, negative") << QByteArray("d GetHostInfo t 10.9.9.9 x y e2 n2 v -3 f9\n")
                                                << QByteArray("d GetHostInfo 1 invalid service argument count -3\n");
    // More arguments than the line could hold would only cost memory.
    QTest::newRow("install, beyond the line") << QByteArray("d InstallService t 10.9.9.9 x y e2 n2 v 2147483647\n")
                                              << QByteArray("d InstallService 1 invalid service argument count 2147483647\n");
}

void ServiceRequestsTest::badServiceArgCount()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArray, refusal);
    RecordingAgent parent;
    QVERIFY(parent.start());
    parent.send("d InstallService t 10.1.2.3 admin pw svc.exe Svc start 1 a s f1\n");
    QCOMPARE(parent.readLine(), kInstallDone);
    parent.send(request);
    QCOMPARE(parent.readLine(), refusal);
    QVERIFY(parent.nothingPending());
    // The record and the list are as the first install left them: one run.
    parent.send(kRemove);
    QCOMPARE(parent.readLine(), kRemoveDone);
    QCOMPARE(parent.recorded(), parent.expectedBlock(EntryList(RunEntries::Removal("10.1.2.3", "admin", "pw", "svc.exe", "Svc", "f1 "))));
    QVERIFY(parent.nothingPending());
    QVERIFY(parent.stop());
}

void ServiceRequestsTest::addFilesAccumulate()
{
    RecordingAgent parent;
    QVERIFY(parent.start());
    parent.send("d InstallService t h u p e n v 0 s f1 f2\n");
    QCOMPARE(parent.readLine(), kInstallDone);
    parent.send("d InstallService t h u p e n v 1 a s f3\n");
    QCOMPARE(parent.readLine(), kInstallDone);
    QCOMPARE(parent.recorded(), parent.expectedBlock(EntryList(RunEntries::Install("h", "u", "p", "e", "n", "v", "1", "a ", "s", "f1 f2 f3 "))));
    // The host-information answer has no skip flag: its files follow the
    // service arguments.
    parent.send("d GetHostInfo t h2 u2 p2 e2 n2 v 1 a f4\n");
    QCOMPARE(parent.readLine(), kRemoveDone);
    QCOMPARE(parent.readLine(), kRemoveDone);
    QCOMPARE(parent.readLine(), kRemoveDone);
    QCOMPARE(parent.recorded(), parent.expectedBlock(EntryList(RunEntries::Removal("h2", "u2", "p2", "e2", "n2", "f1 f2 f3 f4 "))));
    QVERIFY(parent.stop());
}

void ServiceRequestsTest::ipv6Target()
{
    RecordingAgent parent;
    QVERIFY(parent.start());
    parent.send("d InstallService t fe80::1 u p e Svc v 0 s\n");
    QCOMPARE(parent.readLine(), kInstallDone);
    QCOMPARE(parent.recorded(), parent.expectedBlock(EntryList(RunEntries::Install("fe80::1", "u", "p", "e", "Svc", "v", "0", "", "s", ""))));
    parent.send(kRemove);
    QCOMPARE(parent.readLine(), kRemoveDone);
    QCOMPARE(parent.recorded(), parent.expectedBlock(EntryList(RunEntries::Removal("fe80::1", "u", "p", "e", "Svc", ""))));
    QVERIFY(parent.trace().contains(": RemoveService is removing service Svc from fe80--1.ipv6-literal.net\n\r\n"));
    QVERIFY(parent.stop());
}

void ServiceRequestsTest::hostInfoExchange()
{
    RecordingAgent parent;
    QVERIFY(parent.start());
    parent.send(kRemove);
    QCOMPARE(parent.readLine(), QByteArray("d GetHostInfo\n"));
    parent.send("d GetHostInfo tgt 10.1.2.3 admin pw svc.exe Svc start 1 a f1 f2\n");
    QCOMPARE(parent.readLine(), kRemoveDone);
    QCOMPARE(parent.recorded(), parent.expectedBlock(EntryList(RunEntries::Removal("10.1.2.3", "admin", "pw", "svc.exe", "Svc", "f1 f2 "))));
    const QByteArray trace = parent.trace();
    for (const char *text : {": installService built RemoteService\r\n", ": installService copied service arguments\r\n",
                             ": RemoveService is removing service Svc from 10.1.2.3\n\r\n"})
        QVERIFY2(trace.contains(text), text);
    // The target is described now: the next removal runs at once.
    parent.send(kRemove);
    QCOMPARE(parent.readLine(), kRemoveDone);
    QVERIFY(parent.nothingPending());
    QVERIFY(parent.stop());
}

void ServiceRequestsTest::hostInfoRefused_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QByteArray>("traced");
    // No description at all: the trace names the (empty) record's service.
    QTest::newRow("nothing after the command") << QByteArray("d GetHostInfo\n") << QByteArray("d RemoveService 1 1\n")
                                               << QByteArray("RemoveService is removing service  from \n");
    QTest::newRow("two blanks") << QByteArray("d GetHostInfo t\n")
                                << QByteArray("d GetHostInfo 1 2 args sent minimum args 7 required\n")
                                << QByteArray("d GetHostInfo 1 2 args sent minimum args 7 required\n");
    QTest::newRow("six blanks") << QByteArray("d GetHostInfo t h u p e\n")
                                << QByteArray("d GetHostInfo 1 6 args sent minimum args 7 required\n")
                                << QByteArray("d GetHostInfo 1 6 args sent minimum args 7 required\n");
}

void ServiceRequestsTest::hostInfoRefused()
{
    QFETCH(QByteArray, answer);
    QFETCH(QByteArray, reply);
    QFETCH(QByteArray, traced);
    RecordingAgent parent;
    QVERIFY(parent.start());
    parent.send(kRemove);
    QCOMPARE(parent.readLine(), QByteArray("d GetHostInfo\n"));
    parent.send(answer);
    QCOMPARE(parent.readLine(), reply);
    QVERIFY(parent.nothingPending());
    QVERIFY(parent.trace().contains(": " + traced + "\r\n"));
    // Still no target: the agent asks again.
    parent.send(kRemove);
    QCOMPARE(parent.readLine(), QByteArray("d GetHostInfo\n"));
    QVERIFY(parent.stop());
}

void ServiceRequestsTest::oneRemovalPerDescribedTarget()
{
    FakeParent parent;
    parent.writeScript(QStringLiteral("Varnholt.sh"), "echo \"$TARVO_SERVICE_CONTROL\" >> runs\n");
    parent.writeScript(QStringLiteral("quilm0.sh"), "exit 0\n");
    QVERIFY(parent.start());
    parent.send("d InstallService t 10.1.2.3 u p e Svc start 0 s\n");
    QCOMPARE(parent.readLine(), kInstallDone);
    parent.send("d Kestrid n 10.1.2.3 u p\n");
    QCOMPARE(parent.readLine(), QByteArray("d Kestrid 0 \n"));
    parent.send(kRemove);
    QCOMPARE(parent.readLine(), kRemoveDone);
    QCOMPARE(parent.readLine(), kRemoveDone);
    parent.send("i ping\n");
    QCOMPARE(parent.readLine(), QByteArray("i ping\n"));
    QCOMPARE(parent.file(QStringLiteral("runs")), QByteArray("start\nstop\nstop\n"));
    QCOMPARE(parent.trace().count(": RemoveService is removing service TARVOServerW32 from 10.1.2.3\n\r\n"), 2);
    QVERIFY(parent.stop());
}

QTEST_GUILESS_MAIN(ServiceRequestsTest)
#include "tst_servicerequests.moc"
