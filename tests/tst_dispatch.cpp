// Command lines from the parent and the replies for each kind of line.
#include "fakeparent.h"

#include <QTest>

class DispatchTest : public QObject
{
    Q_OBJECT

private slots:
    void replies_data();
    void replies();
};

void DispatchTest::replies_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("reply");
    QTest::newRow("ping") << QByteArray("i ping\n") << QByteArray("i ping\n");
    QTest::newRow("ping with CR LF") << QByteArray("i ping\r\n")
                                     << QByteArray("i Kestrid 1 - unrecognized 'i cmd' i ping\r\n");
    QTest::newRow("leading blank") << QByteArray(" i ping\n")
                                   << QByteArray("d Kestrid 1 unrecognized message  i ping\n");
    QTest::newRow("d Kestrid without blank") << QByteArray("d Kestrid\n")
                                             << QByteArray("d Kestrid 1 - Cmd unrecognized d Kestrid\n");
}

void DispatchTest::replies()
{
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, reply);
    FakeParent parent;
    QVERIFY(parent.start());
    parent.send(line);
    QCOMPARE(parent.readLine(), reply);
    QVERIFY(parent.stop());
}

QTEST_GUILESS_MAIN(DispatchTest)
#include "tst_dispatch.moc"
