// What a script's output and a command line may cost: 50 MB of output
// without a line end is traced in 64 KiB pieces while the agent's memory
// stays bounded, and a command line over 1 MiB is answered once as an
// unrecognised line, shown cut, and the next line is handled normally.
#include "fakeparent.h"
#include "tracetexts.h"

#include <QFile>
#include <QTest>

namespace {

constexpr qsizetype kPiece = 64 * 1024;
constexpr qsizetype kLineLimit = 1024 * 1024;
// Generous: the output and the lines below are many times larger.
constexpr qint64 kAllowedGrowthKiB = 64 * 1024;

// The agent's peak resident memory so far.
qint64 peakKiB(qint64 pid)
{
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray &line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

// An agent whose memory figures mean what they say: under AddressSanitizer
// freed memory waits in a quarantine that would count as growth.
void launchMeasured(FakeParent &parent)
{
    const QString sanitizer = parent.environment.value(QStringLiteral("ASAN_OPTIONS"));
    if (!sanitizer.isEmpty())
        parent.environment.insert(QStringLiteral("ASAN_OPTIONS"), sanitizer + QStringLiteral(":quarantine_size_mb=4"));
}

} // namespace

class BoundsTest : public QObject
{
    Q_OBJECT

private slots:
    void outputWithoutLineEnd();
    void longOutputLineInPieces();
    void longCommandLine_data();
    void longCommandLine();
};

void BoundsTest::outputWithoutLineEnd()
{
    FakeParent parent;
    const qsizetype total = 800 * kPiece; // 50 MiB
    parent.writeScript(QStringLiteral("Varnholt.sh"),
                       "head -c " + QByteArray::number(total) + " /dev/zero | tr '\\0' x\nexit 0\n");
    launchMeasured(parent);
    QVERIFY(parent.start());
    parent.send("i ping\n");
    QCOMPARE(parent.readLine(), QByteArray("i ping\n"));
    const qint64 before = peakKiB(parent.agent.processId());
    parent.send("d InstallService t h u p e n v 0 s\n");
    QCOMPARE(parent.readLine(120000), QByteArray("d InstallService 0 \n"));
    const qint64 growth = peakKiB(parent.agent.processId()) - before;
    QVERIFY2(growth < kAllowedGrowthKiB, qPrintable(QString::number(growth)));
    QVERIFY(parent.stop());

    // 799 pieces that the line continues after, and its unfinished end.
    const QByteArray trace = parent.trace();
    const QByteArray piece = "Kestrid.sh stdout [" + QByteArray(kPiece, 'x') + "]";
    QCOMPARE(trace.count(piece + " (continues)\r\n"), 799);
    QCOMPARE(trace.count(piece + "\r\n"), 1);
    QVERIFY(trace.indexOf(piece + "\r\n") < trace.indexOf("Install Service finished with exit code 0"));
}

// A long line with multibyte characters is cut between characters, and
// the line that follows it is traced whole.
void BoundsTest::longOutputLineInPieces()
{
    FakeParent parent;
    // "é" is two bytes: after one "x", the first piece's end falls inside
    // one of the 40,000.
    parent.writeScript(QStringLiteral("Varnholt.sh"),
                       "printf x\ni=0\nwhile [ $i -lt 800 ]; do printf '\\303\\251\\303\\251\\303\\251\\303\\251\\303\\251"
                       "\\303\\251\\303\\251\\303\\251\\303\\251\\303\\251"
                       "\\303\\251\\303\\251\\303\\251\\303\\251\\303\\251"
                       "\\303\\251\\303\\251\\303\\251\\303\\251\\303\\251"
                       "\\303\\251\\303\\251\\303\\251\\303\\251\\303\\251"
                       "\\303\\251\\303\\251\\303\\251\\303\\251\\303\\251"
                       "\\303\\251\\303\\251\\303\\251\\303\\251\\303\\251"
                       "\\303\\251\\303\\251\\303\\251\\303\\251\\303\\251"
                       "\\303\\251\\303\\251\\303\\251\\303\\251\\303\\251"
                       "\\303\\251\\303\\251\\303\\251\\303\\251\\303\\251'; i=$((i+1)); done\n"
                       "printf 'x\\nnext\\n'\nexit 0\n");
    QVERIFY(parent.start());
    parent.send("d InstallService t h u p e n v 0 s\n");
    QCOMPARE(parent.readLine(60000), QByteArray("d InstallService 0 \n"));
    QVERIFY(parent.stop());
    QByteArrayList out;
    for (const QByteArray &text : TraceMessages(parent.trace())) {
        if (text.startsWith("Kestrid.sh stdout "))
            out << text;
    }
    const QByteArray e = "\xc3\xa9";
    QCOMPARE(out, (QByteArrayList{"Kestrid.sh stdout [x" + e.repeated(kPiece / 2 - 1) + "] (continues)",
                                  "Kestrid.sh stdout [" + e.repeated(40000 - kPiece / 2 + 1) + "x]",
                                  "Kestrid.sh stdout [next]"}));
}

void BoundsTest::longCommandLine_data()
{
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<QByteArray>("reply");
    // One-letter fields: the kind of line that cost many times its size.
    QByteArray install = "d InstallService";
    while (install.size() < 10 * 1000 * 1000)
        install += " a";
    QTest::newRow("10 MB install") << install + "\n" << install.left(64) + "\n";
    const QByteArray ping = "i ping" + QByteArray(kLineLimit, ' ');
    QTest::newRow("i line") << ping + "\n"
                            << "i Kestrid 1 - unrecognized 'i cmd' " + ping.left(64) + "\n";
    const QByteArray other = QByteArray(kLineLimit + 1, 'x');
    QTest::newRow("one byte over") << other + "\n" << "d Kestrid 1 unrecognized message " + other.left(64) + "\n";
    // At the limit the line is parsed as ever: echoed whole.
    const QByteArray atLimit = QByteArray(kLineLimit, 'y');
    QTest::newRow("at the limit") << atLimit + "\n"
                                  << "d Kestrid 1 unrecognized message " + atLimit + "\n";
}

void BoundsTest::longCommandLine()
{
    QFETCH(QByteArray, line);
    QFETCH(QByteArray, reply);
    FakeParent parent;
    parent.writeScript(QStringLiteral("Varnholt.sh"), "exit 0\n");
    launchMeasured(parent);
    QVERIFY(parent.start());
    parent.send("i ping\n");
    QCOMPARE(parent.readLine(), QByteArray("i ping\n"));
    const qint64 before = peakKiB(parent.agent.processId());
    // In pieces, the next line right behind it.
    for (qsizetype at = 0; at < line.size(); at += 300000)
        parent.send(line.mid(at, 300000));
    parent.send("i ping\n");
    if (reply.startsWith("d InstallService"))
        reply = "d Kestrid 1 - Cmd unrecognized " + reply;
    QCOMPARE(parent.readLine(60000), reply);
    QCOMPARE(parent.readLine(60000), QByteArray("i ping\n"));
    const qint64 growth = peakKiB(parent.agent.processId()) - before;
    QVERIFY2(growth < kAllowedGrowthKiB, qPrintable(QString::number(growth)));
    QVERIFY(parent.stop());
    const bool refused = line.size() - 1 > kLineLimit;
    QCOMPARE(TraceMessages(parent.trace()).contains(
                 "Line longer than 1048576 bytes: not parsed, discarded up to its line end"),
             refused);
}

QTEST_GUILESS_MAIN(BoundsTest)
#include "tst_bounds.moc"
