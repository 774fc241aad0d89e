// OS discovery seen from the parent: the discovery script's environment for
// each shape of "d Kestrid" line, its trace lines, and what a discovery
// leaves in the target record for a later removal.
#include "fakeparent.h"

#include <QTest>

class DiscoveryTest : public QObject
{
    Q_OBJECT

private slots:
    void environment_data();
    void environment();
    void afterInstall();
};

void DiscoveryTest::environment_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArrayList>("entries");
    QTest::newRow("six fields") << QByteArray("d Kestrid host 10.1.2.3 admin pw\n")
                                << EntryList(RunEntries::Discovery("10.1.2.3", "admin", "pw"));
    QTest::newRow("several blanks") << QByteArray("d Kestrid   host  10.1.2.3    admin  pw\n")
                                    << EntryList(RunEntries::Discovery("10.1.2.3", "admin", "pw"));
    QTest::newRow("fields past the sixth") << QByteArray("d Kestrid host 10.1.2.3 admin pw more still\n")
                                           << EntryList(RunEntries::Discovery("10.1.2.3", "admin", "pw"));
    // The address is the last field and keeps the line end.
    QTest::newRow("four fields") << QByteArray("d Kestrid host 10.1.2.3\n")
                                 << EntryList(RunEntries::Discovery("10.1.2.3\n", "", ""));
    QTest::newRow("IPv6 address") << QByteArray("d Kestrid host fe80::1 admin pw\n")
                                  << EntryList(RunEntries::Discovery("fe80::1", "admin", "pw"));
}

void DiscoveryTest::environment()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArrayList, entries);
    FakeParent parent;
    parent.writeScript(QStringLiteral("quilm0.sh"), recordingScript("discovery", 5));
    QVERIFY(parent.start());
    parent.send(request);
    QCOMPARE(parent.readLine(), QByteArray("d Kestrid 5 \n"));
    QCOMPARE(parent.environmentFile(QStringLiteral("env.discovery")).join('\0'), parent.expectedBlock(entries));
    const QByteArray trace = parent.trace();
    QVERIFY(trace.contains(": d Quilm0 0 started Quilm0\r\n"));
    QVERIFY(trace.contains(": Install Kestrid finished with exit code 5 and exit status 0\r\n"));
    QVERIFY(parent.stop());
}

void DiscoveryTest::afterInstall()
{
    // The discovery overwrites the target and the service's names; the
    // install's other values, its file names among them, stay in the record.
    FakeParent parent;
    parent.writeScript(QStringLiteral("Varnholt.sh"), recordingScript("run"));
    parent.writeScript(QStringLiteral("quilm0.sh"), "exit 0\n");
    QVERIFY(parent.start());
    parent.send("d InstallService t 10.1.2.3 admin pw svc.exe Svc start 1 a s f1\n");
    QCOMPARE(parent.readLine(), QByteArray("d InstallService 0 \n"));
    parent.send("d Kestrid host fe80::9 root secret\n");
    QCOMPARE(parent.readLine(), QByteArray("d Kestrid 0 \n"));
    parent.send("d RemoveService 0\n");
    QCOMPARE(parent.readLine(), QByteArray("d RemoveService 0 \n"));
    QCOMPARE(parent.readLine(), QByteArray("d RemoveService 0 \n"));
    QCOMPARE(parent.environmentFile(QStringLiteral("env.run")).join('\0'), parent.expectedBlock(EntryList(
        RunEntries::Removal("fe80::9", "root", "secret", "TARVOServerW32.exe", "TARVOServerW32", "f1 "))));
    QCOMPARE(parent.trace().count(": RemoveService is removing service TARVOServerW32 from fe80--9.ipv6-literal.net\n\r\n"), 2);
    QVERIFY(parent.stop());
}

QTEST_GUILESS_MAIN(DiscoveryTest)
#include "tst_discovery.moc"
