// The trace log as a unit: the header block and its clock, the location
// prefix, texts written unchanged, long texts in one write, the writes
// that a closed session drops, and files planted where the trace goes. The trace state belongs to the process, so
// every case ends its session in cleanup().
#include "Common/ulktrace.h"

#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <sys/stat.h>

namespace {

// The tests compare the trace byte for byte, so line ends are CR LF here even on Linux.
const QByteArray kBanner = QByteArray(70, '/') + "\r\n";
const QByteArray kVersionLine =
    "Application Version: TARVO 4.2.0 (Linux), Build: Non-Pelgra, built on Wed Feb 23 "
    "11:36:48 CST 2011 \r\n";
const QByteArray kClosingBlock = kBanner + "TRACE session ending\r\n" + kBanner;
const char kDefaultPath[] = "/tmp/ulksprt.trace";

// Kept outside the class because the trace's clock is set as a plain function, which can carry no
// time of its own.
QDateTime fixedTime;
QDateTime fixedClock()
{
    return fixedTime;
}

// A file that is missing or cannot be opened reads as empty. Tests also call this while a session
// is open, and so see what has reached the file by then.
QByteArray contents(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Write system calls made by this process so far, or -1 when the kernel
// does not tell.
qint64 writeCalls()
{
    QFile io(QStringLiteral("/proc/self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    // The wanted line looks like "syscw: 123"; its label is seven characters long, so mid(7)
    // leaves the number.
    for (const QByteArray &line : io.readAll().split('\n')) {
        if (line.startsWith("syscw: "))
            return line.mid(7).toLongLong();
    }
    return -1;
}

// The prefix that ULK_TRACE writes for a line of this file.
QByteArray here(int line)
{
    return "tst_trace.cpp[" + QByteArray::number(line) + "]: ";
}

} // namespace

// Most cases follow one pattern: open() starts a session on a file of its own, the size of the
// file at that moment marks the end of the header, and the bytes after it are compared. cleanup()
// closes the session after each case, so that none is left open for the next one.
class TraceTest : public QObject
{
    Q_OBJECT

private slots:
    // Must run first: it needs the path that no session has replaced yet.
    void defaultPath();
    // Qt Test runs this after each data row as well as after each plain test, also when a check
    // has failed.
    void cleanup();

    void header_data();
    void header();
    void locationPrefix_data();
    void locationPrefix();
    void textsUnchanged_data();
    void textsUnchanged();
    void printfForms();
    void longText_data();
    void longText();
    void closedSessionDropsWrites();
    void secondOpenKeepsSession();
    void unopenableFileIsQuiet();
    void plantedFiles_data();
    void plantedFiles();

private:
    QString open(const char *module = "x.cpp");
    QTemporaryDir dir;
};

QString TraceTest::open(const char *module)
{
    // The data tag gives each row its own file. A test without rows has no tag, so such tests
    // share one name.
    const QString path = dir.filePath(QStringLiteral("t%1.trace").arg(QTest::currentDataTag()));
    // A session appends to a file it finds, as plantedFiles() shows, so a leftover would stand
    // before the new header.
    QFile::remove(path);
    __UlkDbgTraceOpen(path.toUtf8().constData(), module);
    return path;
}

void TraceTest::cleanup()
{
    // Some tests have closed their session by now; a second close writes nothing.
    __UlkDbgTraceClose();
    // Without this, the headers of later tests would carry the time set by header().
    UlkDbgTraceSetClock(&QDateTime::currentDateTime);
}

void TraceTest::defaultPath()
{
    // The test deletes this file at the end, so it must not run when the file belongs to someone
    // else.
    if (QFile::exists(QLatin1String(kDefaultPath)))
        QSKIP("/tmp/ulksprt.trace exists already; it is not ours to overwrite");
    ULK_TRACE("before any session");
    QVERIFY(!QFile::exists(QLatin1String(kDefaultPath)));

    __UlkDbgTraceOpen(nullptr, "x.cpp");
    // __LINE__ + 1 is the line of the ULK_TRACE call below; nothing may come between the two, or
    // the expected prefix is wrong.
    const int line = __LINE__ + 1;
    ULK_TRACE("default");
    __UlkDbgTraceClose();
    // Read and removed before the checks: a failing QVERIFY returns at once and would leave the
    // file in /tmp, where the next run would skip this test.
    const QByteArray written = contents(QLatin1String(kDefaultPath));
    QFile::remove(QLatin1String(kDefaultPath));
    QVERIFY(written.startsWith(kBanner));
    QVERIFY(written.endsWith(here(line) + "default\r\n" + kClosingBlock));
    QVERIFY(!written.contains("before any session"));
}

void TraceTest::header_data()
{
    QTest::addColumn<QDateTime>("time");
    QTest::addColumn<QByteArray>("dateAndTime");
    // The date is month, day and year with backslashes between them, in two digits where needed,
    // and the hour runs from 12 to 11: 14:05:09 becomes 02:05:09 pm, hour 0 is 12 am and hour 12
    // is 12 pm. The row for 9 July shows that the month comes first.
    QTest::newRow("afternoon") << QDateTime(QDate(2011, 3, 3), QTime(14, 5, 9))
                               << QByteArray("03\\03\\2011, 02:05:09 pm");
    QTest::newRow("midnight") << QDateTime(QDate(1999, 12, 31), QTime(0, 0, 0))
                              << QByteArray("12\\31\\1999, 12:00:00 am");
    QTest::newRow("noon") << QDateTime(QDate(2024, 7, 9), QTime(12, 30, 0))
                          << QByteArray("07\\09\\2024, 12:30:00 pm");
    QTest::newRow("before noon") << QDateTime(QDate(2024, 10, 1), QTime(11, 59, 59))
                                 << QByteArray("10\\01\\2024, 11:59:59 am");
}

void TraceTest::header()
{
    QFETCH(QDateTime, time);
    QFETCH(QByteArray, dateAndTime);
    // The time and the clock have to be in place before open(), which writes the header.
    fixedTime = time;
    UlkDbgTraceSetClock(&fixedClock);
    // Only the last part of the module's path reaches the header, as "main.cpp".
    const QString path = open("../src/main.cpp");
    QCOMPARE(contents(path), kBanner + "main.cpp: TRACE session beginning " + dateAndTime
                                 + "\r\n" + kVersionLine + kBanner);
    __UlkDbgTraceClose();
    QCOMPARE(contents(path), kBanner + "main.cpp: TRACE session beginning " + dateAndTime
                                 + "\r\n" + kVersionLine + kBanner + kClosingBlock);
}

void TraceTest::locationPrefix_data()
{
    QTest::addColumn<QByteArray>("source");
    QTest::addColumn<int>("line");
    QTest::addColumn<QByteArray>("prefix");
    // The prefix uses the last part of the path that is not empty: "src/kestrid/" gives kestrid,
    // and doubled slashes make no difference.
    QTest::newRow("relative path") << QByteArray("../Common/x") << 112 << QByteArray("x[112]");
    QTest::newRow("bare name") << QByteArray("procbase.cpp") << 7 << QByteArray("procbase.cpp[7]");
    QTest::newRow("trailing slash") << QByteArray("src/kestrid/") << 3 << QByteArray("kestrid[3]");
    QTest::newRow("doubled slashes") << QByteArray("/home//src//a.cpp") << 0 << QByteArray("a.cpp[0]");
}

void TraceTest::locationPrefix()
{
    QFETCH(QByteArray, source);
    QFETCH(int, line);
    QFETCH(QByteArray, prefix);
    const QString path = open();
    const qsizetype headerSize = contents(path).size();
    // The first call writes the prefix alone, with no colon and no line end, so the two calls
    // together give "x[112]x[112]: text" on one line.
    __UlkDbgTraceWhere(source.constData(), line);
    __UlkDbgTraceLine(source.constData(), line, "text");
    QCOMPARE(contents(path).mid(headerSize), prefix + prefix + ": text\r\n");
}

void TraceTest::textsUnchanged_data()
{
    QTest::addColumn<QString>("text");
    QTest::addColumn<QByteArray>("written");
    // A text that is not a format must pass through untouched; read as a format, %s and %n would
    // use arguments that nobody passed.
    QTest::newRow("printf conversions") << QStringLiteral("%d %s %n %%")
                                        << QByteArray("%d %s %n %%");
    // The text's own line feed stays, and the CR LF of the trace line follows it.
    QTest::newRow("ends in line feed") << QStringLiteral("Caller Socket Ready\n")
                                       << QByteArray("Caller Socket Ready\n");
    QTest::newRow("beyond ASCII") << QStringLiteral("caf\u00e9") << QByteArray("caf\xc3\xa9");
    QTest::newRow("empty") << QString() << QByteArray();
}

void TraceTest::textsUnchanged()
{
    QFETCH(QString, text);
    QFETCH(QByteArray, written);
    const QString path = open();
    const qsizetype headerSize = contents(path).size();
    // The first call is on this line number and the second on the next. They pass the same text as
    // a QString and as a C string, and both must come out as the same UTF-8 bytes.
    const int line = __LINE__ + 1;
    ULK_TRACE(text);
    ULK_TRACE(written.constData());
    const QByteArray expected = here(line) + written + "\r\n";
    QCOMPARE(contents(path).mid(headerSize), expected + here(line + 1) + written + "\r\n");
}

void TraceTest::printfForms()
{
    const QString path = open();
    const qsizetype headerSize = contents(path).size();
    // These writers add neither prefix nor line end, so the three results stand side by side. The
    // format may be a C string, a QString or a QByteArray.
    __UlkDbgTrace("%d-%s|", 42, "a");
    __UlkDbgTrace(QStringLiteral("%d-%s|"), 7, "\xc3\xa9");
    // Only the bytes before the first NUL are a format.
    __UlkDbgTrace(QByteArray("%d|\0ignored", 11), 5);
    QCOMPARE(contents(path).mid(headerSize), QByteArray("42-a|7-\xc3\xa9|5|"));
}

void TraceTest::longText_data()
{
    QTest::addColumn<bool>("asLine");
    QTest::newRow("trace line") << true;
    QTest::newRow("printf writer") << false;
}

void TraceTest::longText()
{
    QFETCH(bool, asLine);
    // The different letters at positions 1023 and 4999 make a text that was cut or shifted show up
    // in the comparison.
    QByteArray text(5000, 'a');
    text[1023] = 'b';
    text[4999] = 'z';
    const QString path = open();
    const qsizetype headerSize = contents(path).size();

    const qint64 before = writeCalls();
    // Two lines on, because the if stands between this line and the macro.
    const int line = __LINE__ + 2;
    if (asLine)
        ULK_TRACE(text.constData());
    else
        __UlkDbgTrace("%s", text.constData());
    const qint64 after = writeCalls();

    QCOMPARE(contents(path).mid(headerSize), asLine ? here(line) + text + "\r\n" : text);
    // The contents are checked before this, so they count even where the kernel gives no number of
    // writes.
    if (before < 0)
        QSKIP("/proc/self/io is not readable: the number of writes is unknown");
    // Prefix, text and line end have to leave in a single write call, for both writers.
    QCOMPARE(after - before, qint64(1));
}

void TraceTest::closedSessionDropsWrites()
{
    const QString path = open();
    __UlkDbgTraceClose();
    const QByteArray closed = contents(path);
    QVERIFY(closed.endsWith(kClosingBlock));

    ULK_TRACE("after close");
    __UlkDbgTrace("after %s", "close");
    __UlkDbgTraceWhere("after.cpp", 1);
    // Closing a closed session must not add a second closing block.
    __UlkDbgTraceClose();
    QCOMPARE(contents(path), closed);
}

void TraceTest::secondOpenKeepsSession()
{
    const QString path = open();
    const QString other = dir.filePath(QStringLiteral("other.trace"));
    const int line = __LINE__ + 1;
    ULK_TRACE("first");
    __UlkDbgTraceOpen(other.toUtf8().constData(), "y.cpp");
    ULK_TRACE("second");

    const QByteArray written = contents(path);
    QCOMPARE(written.count("TRACE session beginning"), 1);
    // The second text is two lines below the first and lands in the same file: an opening during a
    // session changes neither the path nor the header.
    QVERIFY(written.endsWith(here(line) + "first\r\n" + here(line + 2) + "second\r\n"));
    QVERIFY(!QFile::exists(other));
}

void TraceTest::unopenableFileIsQuiet()
{
    // The trace never fails loudly: not even a toolkit warning.
    QTest::failOnWarning(QRegularExpression(QStringLiteral(".*")));
    const QString missing = dir.filePath(QStringLiteral("missing/t.trace"));
    __UlkDbgTraceOpen(missing.toUtf8().constData(), "x.cpp");
    ULK_TRACE("lost");
    __UlkDbgTrace("lost %d", 1);
    QVERIFY(!QFile::exists(missing));

    // A session whose file did not open starts afresh on the next opening.
    const QString path = open();
    const int line = __LINE__ + 1;
    ULK_TRACE("kept");
    const QByteArray written = contents(path);
    QVERIFY(written.startsWith(kBanner + "x.cpp: TRACE session beginning "));
    // The kept line follows the header directly, so the texts lost earlier were not stored and
    // written later.
    QVERIFY(written.endsWith(kBanner + here(line) + "kept\r\n"));
}

void TraceTest::plantedFiles_data()
{
    // What lies at the trace's path before the session, and what the
    // trace file then holds (null: nothing is written there).
    QTest::addColumn<QByteArray>("planted");
    QTest::addColumn<bool>("written");
    // The victim is an ordinary file of the same owner, so it is the link itself that must stop
    // the session from writing.
    QTest::newRow("a link to another file") << QByteArray("link") << false;
    // Here the danger is a new file: opening through the link with the right to create would make
    // the victim.
    QTest::newRow("a dangling link") << QByteArray("dangling") << false;
    QTest::newRow("a file others may write") << QByteArray("wide") << true;
}

void TraceTest::plantedFiles()
{
    QFETCH(QByteArray, planted);
    QFETCH(bool, written);
    const QString path = dir.filePath(QStringLiteral("planted.trace"));
    const QString victim = dir.filePath(QStringLiteral("victim"));
    // The rows share both names. Removing the path takes away the link itself, not what it points
    // to.
    QFile::remove(path);
    QFile::remove(victim);
    if (planted == "link") {
        QFile file(victim);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("the victim's own\n");
        file.close();
        QVERIFY(QFile::setPermissions(victim, QFile::ReadOwner | QFile::WriteOwner));
    }
    if (planted == "link" || planted == "dangling")
        QVERIFY(QFile::link(victim, path));
    if (planted == "wide") {
        QFile file(path);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write("earlier\r\n");
        file.close();
        // Set by chmod because the umask would cut the mode of a newly created file, which might
        // then already be narrow.
        QVERIFY(chmod(QFile::encodeName(path).constData(), 0666) == 0);
    }

    __UlkDbgTraceOpen(path.toUtf8().constData(), "x.cpp");
    ULK_TRACE("after the plant");
    __UlkDbgTraceClose();

    if (planted == "link")
        QCOMPARE(contents(victim), QByteArray("the victim's own\n"));
    else
        QVERIFY(!QFile::exists(victim));
    struct stat status {};
    // lstat describes the link, where stat would follow it. In the two link rows the link must
    // still be there, neither followed nor replaced by a file.
    QVERIFY(lstat(QFile::encodeName(path).constData(), &status) == 0);
    QCOMPARE(S_ISLNK(status.st_mode), !written);
    if (written) {
        // Narrowed, and appended after what it held.
        QCOMPARE(status.st_mode & 0777, mode_t(0600));
        const QByteArray bytes = contents(path);
        QVERIFY(bytes.startsWith("earlier\r\n" + kBanner + "x.cpp: TRACE session beginning "));
        QVERIFY(bytes.contains("after the plant\r\n"));
    }
}

QTEST_GUILESS_MAIN(TraceTest)
#include "tst_trace.moc"
