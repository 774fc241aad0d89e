// Command lines from the parent: the reply and the trace lines for each kind
// of line, lines that arrive in pieces or together, the stop command, and
// what never reaches the trace.
#include "fakeparent.h"
#include "tracetexts.h"

#include <QFileInfo>
#include <QTest>

namespace {

const QByteArray kSeparator = "=========================\n";
const QByteArray kBanner = QByteArray(70, '/') + "\r\n";
const QByteArray kClosingBlock = kBanner + "TRACE session ending\r\n" + kBanner;

// The messages traced for the first command line, separator included.
QByteArrayList firstCommandMessages(const QByteArray &trace)
{
    const QByteArrayList messages = TraceMessages(trace);
    const qsizetype first = messages.indexOf(kSeparator);
    const qsizetype next = messages.indexOf(kSeparator, first + 1);
    return first < 0 ? QByteArrayList() : messages.mid(first, next < 0 ? -1 : next - first);
}

} // namespace

class DispatchTest : public QObject
{
    Q_OBJECT

private slots:
    void replies_data();
    void replies();
    void lineInPieces_data();
    void lineInPieces();
    void linesTogether_data();
    void linesTogether();
    void passwordNotTraced_data();
    void passwordNotTraced();
    void stop();
    void controlScriptMadeExecutable();
};

void DispatchTest::replies_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("reply");
    // Empty: the handler of a later step traces its own lines.
    QTest::addColumn<QByteArrayList>("traced");
    QTest::newRow("ping") << QByteArray("i ping\n") << QByteArray("i ping\n")
                          << QByteArrayList{kSeparator, "Kestrid rcv'd [i ping\n]"};
    QTest::newRow("ping with CR LF")
        << QByteArray("i ping\r\n") << QByteArray("i Kestrid 1 - unrecognized 'i cmd' i ping\r\n")
        << QByteArrayList{kSeparator, "Kestrid rcv'd [i ping\r\n]",
                          "i Kestrid 1  - unrecognized 'i cmd' [i ping\r\n]"};
    QTest::newRow("unknown i command")
        << QByteArray("i pong now\n")
        << QByteArray("i Kestrid 1 - unrecognized 'i cmd' i pong now\n")
        << QByteArrayList{kSeparator, "Kestrid rcv'd [i pong]",
                          "i Kestrid 1  - unrecognized 'i cmd' [i pong]"};
    QTest::newRow("stop with more words")
        << QByteArray("i stop now\n")
        << QByteArray("i Kestrid 1 - unrecognized 'i cmd' i stop now\n")
        << QByteArrayList{kSeparator, "Kestrid rcv'd [i stop]",
                          "i Kestrid 1  - unrecognized 'i cmd' [i stop]"};
    QTest::newRow("cut at NUL") << QByteArray("i ping\0tail\n", 12)
                                << QByteArray("i Kestrid 1 - unrecognized 'i cmd' i ping\n")
                                << QByteArrayList{kSeparator, "Kestrid rcv'd [i ping]",
                                                  "i Kestrid 1  - unrecognized 'i cmd' [i ping]"};
    QTest::newRow("leading blank") << QByteArray(" i ping\n")
                                   << QByteArray("d Kestrid 1 unrecognized message  i ping\n")
                                   << QByteArrayList{kSeparator, "Kestrid rcv'd [i ping\n]",
                                                     "unrecognized message [i ping\n]"};
    QTest::newRow("type letter in upper case")
        << QByteArray("I ping\n") << QByteArray("d Kestrid 1 unrecognized message I ping\n")
        << QByteArrayList{kSeparator, "Kestrid rcv'd [I ping\n]", "unrecognized message [I ping\n]"};
    QTest::newRow("empty line") << QByteArray("\n")
                                << QByteArray("d Kestrid 1 unrecognized message \n")
                                << QByteArrayList{kSeparator, "Kestrid rcv'd [\n ]",
                                                  "unrecognized message [\n ]"};
    QTest::newRow("beyond ASCII") << QByteArray("x caf\xc3\xa9\n")
                                  << QByteArray("d Kestrid 1 unrecognized message x caf\xc3\xa9\n")
                                  << QByteArrayList{kSeparator, "Kestrid rcv'd [x caf\xc3\xa9\n]",
                                                    "unrecognized message [x caf\xc3\xa9\n]"};
    QTest::newRow("long line") << QByteArray(100000, 'x') + "\n"
                               << "d Kestrid 1 unrecognized message " + QByteArray(100000, 'x') + "\n"
                               << QByteArrayList();
    QTest::newRow("placeholders") << QByteArray("%1 %2\n")
                                  << QByteArray("d Kestrid 1 unrecognized message %1 %2\n")
                                  << QByteArrayList{kSeparator, "Kestrid rcv'd [%1 %2\n]",
                                                    "unrecognized message [%1 %2\n]"};
    QTest::newRow("d Kestrid without blank")
        << QByteArray("d Kestrid\n") << QByteArray("d Kestrid 1 - Cmd unrecognized d Kestrid\n")
        << QByteArrayList{kSeparator, "Kestrid rcv'd [d Kestrid\n]"};
    QTest::newRow("d InstallService without blank")
        << QByteArray("d InstallService\n")
        << QByteArray("d Kestrid 1 - Cmd unrecognized d InstallService\n")
        << QByteArrayList{kSeparator, "Kestrid rcv'd [d InstallService\n]"};
    QTest::newRow("unknown d command")
        << QByteArray("d Kestrel a b\n") << QByteArray("d Kestrid 1 - Cmd unrecognized d Kestrel a b\n")
        << QByteArrayList{kSeparator, "Kestrid rcv'd [d Kestrel]"};
    // These two prefixes have no trailing blank: a longer word still matches.
    QTest::newRow("longer removal word") << QByteArray("d RemoveServiceNow 0\n")
                                         << QByteArray("d GetHostInfo\n") << QByteArrayList();
    QTest::newRow("longer host information word") << QByteArray("d GetHostInfoX\n")
                                                  << QByteArray("d RemoveService 1 1\n")
                                                  << QByteArrayList();
}

void DispatchTest::replies()
{
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, reply);
    QFETCH(QByteArrayList, traced);
    FakeParent parent;
    QVERIFY(parent.start());
    parent.send(line);
    QCOMPARE(parent.readLine(), reply);
    // The next line is the stop's: nothing else was sent.
    QVERIFY(parent.stop());
    if (!traced.isEmpty())
        QCOMPARE(firstCommandMessages(parent.trace()), traced);
}

void DispatchTest::lineInPieces_data()
{
    QTest::addColumn<QByteArrayList>("pieces");
    QTest::addColumn<QByteArray>("reply");
    QTest::newRow("inside a word") << QByteArrayList{"i pi", "ng\n"} << QByteArray("i ping\n");
    QTest::newRow("before the line feed") << QByteArrayList{"i ping", "\n"} << QByteArray("i ping\n");
    QTest::newRow("inside a UTF-8 letter")
        << QByteArrayList{"x caf\xc3", "\xa9\n"}
        << QByteArray("d Kestrid 1 unrecognized message x caf\xc3\xa9\n");
}

void DispatchTest::lineInPieces()
{
    QFETCH(QByteArrayList, pieces);
    QFETCH(QByteArray, reply);
    FakeParent parent;
    QVERIFY(parent.start());
    parent.send(pieces.at(0));
    QVERIFY(parent.silentFor(500));
    parent.send(pieces.at(1));
    QCOMPARE(parent.readLine(), reply);
    QVERIFY(parent.stop());
    QCOMPARE(parent.trace().count("Kestrid rcv'd"), 2);
}

void DispatchTest::linesTogether_data()
{
    QTest::addColumn<QByteArray>("bytes");
    QTest::addColumn<QByteArrayList>("replies");
    QTest::newRow("two lines") << QByteArray("i ping\nd Kestrid\n")
                               << QByteArrayList{"i ping\n", "d Kestrid 1 - Cmd unrecognized d Kestrid\n"};
    QTest::newRow("three lines")
        << QByteArray("x\ni ping\ni ping\n")
        << QByteArrayList{"d Kestrid 1 unrecognized message x\n", "i ping\n", "i ping\n"};
    QTest::newRow("ping, then stop") << QByteArray("i ping\ni stop\n")
                                     << QByteArrayList{"i ping\n", "i stop 0\n"};
}

void DispatchTest::linesTogether()
{
    QFETCH(QByteArray, bytes);
    QFETCH(QByteArrayList, replies);
    FakeParent parent;
    QVERIFY(parent.start());
    parent.send(bytes);
    for (const QByteArray &reply : replies)
        QCOMPARE(parent.readLine(), reply);
    if (replies.last() == "i stop 0\n")
        QCOMPARE(parent.waitForExit(), 0);
    else
        QVERIFY(parent.stop());
}

void DispatchTest::passwordNotTraced_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::newRow("discovery request") << QByteArray("d Kestrid host 10.0.0.1 user S3cr3t-Pw\n");
    QTest::newRow("unknown i command") << QByteArray("i login user S3cr3t-Pw\n");
    QTest::newRow("unknown d command") << QByteArray("d Login user S3cr3t-Pw\n");
    QTest::newRow("unknown type") << QByteArray("u login S3cr3t-Pw\n");
}

void DispatchTest::passwordNotTraced()
{
    QFETCH(QByteArray, line);
    FakeParent parent;
    QVERIFY(parent.start());
    parent.send(line);
    // Whatever the answer (the discovery script is missing here), one comes.
    QVERIFY(!parent.readLine().isEmpty());
    QVERIFY(parent.stop());
    const QByteArray trace = parent.trace();
    QVERIFY(trace.contains("Kestrid rcv'd"));
    QVERIFY(!trace.contains("S3cr3t-Pw"));
}

void DispatchTest::stop()
{
    FakeParent parent;
    QVERIFY(parent.start());
    parent.send("i stop\n");
    QCOMPARE(parent.readLine(), QByteArray("i stop 0\n"));
    QCOMPARE(parent.waitForExit(), 0);
    const QByteArray trace = parent.trace();
    QVERIFY(trace.endsWith(kClosingBlock));
    const QByteArrayList messages = TraceMessages(trace);
    QCOMPARE(messages.mid(messages.size() - 3),
             (QByteArrayList{kSeparator, "Kestrid rcv'd [i stop\n]", "TARVOScout::ClientExit()"}));
}

void DispatchTest::controlScriptMadeExecutable()
{
    FakeParent parent;
    parent.writeScript(QStringLiteral("Varnholt.sh"), "exit 0\n", false);
    QVERIFY(!QFileInfo(parent.path(QStringLiteral("Varnholt.sh"))).isExecutable());
    QVERIFY(parent.start());
    // A reply means construction has finished.
    parent.send("i ping\n");
    QCOMPARE(parent.readLine(), QByteArray("i ping\n"));
    QVERIFY(QFileInfo(parent.path(QStringLiteral("Varnholt.sh"))).isExecutable());
    QVERIFY(parent.stop());
}

QTEST_GUILESS_MAIN(DispatchTest)
#include "tst_dispatch.moc"
