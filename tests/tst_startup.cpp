// Start-up of the real binary: the usage text, the refusal without the
// launch code, the traced command line with the launch code masked, the
// start-up lines in their order, where the trace file goes, the header
// blocks that every run adds to it, and what start-up keeps private (the
// trace file owner-only, no core dump).
#include "fakeparent.h"
#include "tracetexts.h"

#include "Common/buildsettings.h"

#include <QDir>
#include <QDirIterator>
#include <QRegularExpression>
#include <QTcpServer>
#include <QTest>

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kCode[] = KESTRID_LAUNCH_CODE;
const QByteArray kUsage = "Usage: Kestrid secretcode outputlocation portnumber\n";
const QByteArray kRefusal = "This program cannot be run separately";
const QByteArray kBanner = QByteArray(70, '/') + "\r\n";
const QByteArray kVersionLine =
    "Application Version: TARVO 4.2.0 (Linux), Build: Non-Pelgra, built on Wed Feb 23 "
    "11:36:48 CST 2011 \r\n";
const QByteArray kClosingBlock = kBanner + "TRACE session ending\r\n" + kBanner;

// The header block of one session, any date and time.
QString headerPattern()
{
    return QRegularExpression::escape(QString::fromLatin1(kBanner))
           + QStringLiteral("main\\.cpp: TRACE session beginning \\d\\d\\\\\\d\\d\\\\\\d{4}, "
                            "(0[1-9]|1[0-2]):[0-5]\\d:[0-5]\\d (am|pm)\r\n")
           + QRegularExpression::escape(QString::fromLatin1(kVersionLine + kBanner));
}

// A port on which nobody listens: the agent's connection is refused.
QString deadPort()
{
    QTcpServer server;
    server.listen(QHostAddress::LocalHost);
    return QString::number(server.serverPort());
}

// "<dir>" and "<port>" in `arguments` stand for the parent's directory and
// a port without a listener.
QStringList expand(const QStringList &arguments, const FakeParent &parent, const QString &port)
{
    QStringList expanded;
    for (QString argument : arguments)
        expanded << argument.replace(QLatin1String("<dir>"), parent.dir())
                             .replace(QLatin1String("<port>"), port);
    return expanded;
}

// Runs the agent with exactly `arguments` (none included) to its end.
int run(FakeParent &parent, const QStringList &arguments)
{
    parent.agent.setWorkingDirectory(parent.dir());
    parent.agent.setProcessEnvironment(parent.environment);
    parent.agent.start(QStringLiteral(KESTRID_BINARY), arguments);
    return parent.waitForExit();
}

// Every trace file below `dir`, relative to it.
QStringList traceFiles(const QString &dir)
{
    QStringList found;
    QDirIterator files(dir, {QStringLiteral("Kestrid.trace")}, QDir::Files,
                       QDirIterator::Subdirectories);
    while (files.hasNext())
        found << QDir(dir).relativeFilePath(files.next());
    return found;
}

} // namespace

class StartupTest : public QObject
{
    Q_OBJECT

private slots:
    void usage_data();
    void usage();
    void refusal_data();
    void refusal();
    void commandLine_data();
    void commandLine();
    void startupSequence_data();
    void startupSequence();
    void tracePath_data();
    void tracePath();
    void traceHeader();
    void twoSessions();
    void keptPrivate();
};

void StartupTest::usage_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::newRow("none") << QStringList();
    QTest::newRow("launch code only") << QStringList{kCode};
    QTest::newRow("two arguments") << QStringList{kCode, "<dir>"};
}

void StartupTest::usage()
{
    QFETCH(QStringList, arguments);
    FakeParent parent;
    QCOMPARE(run(parent, expand(arguments, parent, QString())), 1);
    QCOMPARE(parent.agent.readAllStandardOutput(), kUsage);
    QCOMPARE(parent.agent.readAllStandardError(), QByteArray());
    QCOMPARE(traceFiles(parent.dir()), QStringList());
}

void StartupTest::refusal_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("commandLine");
    QTest::newRow("other code") << QStringList{"-ABCDEF", "<dir>", "1"}
                                << QStringLiteral(" -ABCDEF <dir> 1 ");
    QTest::newRow("code in lower case") << QStringList{"-mqzkrt", "<dir>", "1"}
                                        << QStringLiteral(" -mqzkrt <dir> 1 ");
    QTest::newRow("code with a letter more")
        << QStringList{QString::fromLatin1(kCode) + "X", "<dir>", "1"}
        << QStringLiteral(" %1X <dir> 1 ").arg(QLatin1String(kCode));
    QTest::newRow("five arguments") << QStringList{"a", "<dir>", "1", "b", "c"}
                                    << QStringLiteral(" a <dir> 1 b");
    QTest::newRow("beyond ASCII") << QStringList{"-\u00c9", "<dir>", "1"}
                                  << QStringLiteral(" -\u00c9 <dir> 1 ");
}

void StartupTest::refusal()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, commandLine);
    FakeParent parent;
    QCOMPARE(run(parent, expand(arguments, parent, QString())), 2);
    QCOMPARE(parent.agent.readAllStandardOutput(), QByteArray());
    QCOMPARE(parent.agent.readAllStandardError(), kRefusal + "\n\n");
    const QString expected =
        QStringLiteral("^") + headerPattern() + QStringLiteral("main\\.cpp\\[\\d+\\]: ")
        + QRegularExpression::escape(QStringLiteral(KESTRID_BINARY)
                                     + commandLine.replace(QLatin1String("<dir>"), parent.dir()))
        + QStringLiteral("\r\nmain\\.cpp\\[\\d+\\]: ") + QString::fromLatin1(kRefusal)
        + QStringLiteral("\r\n\\z");
    const QString trace = QString::fromUtf8(parent.trace());
    QVERIFY2(QRegularExpression(expected).match(trace).hasMatch(), qPrintable(trace));
}

void StartupTest::commandLine_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QString>("commandLine");
    QTest::newRow("exactly three") << QStringList{kCode, "<dir>", "<port>"}
                                   << QStringLiteral(" *** <dir> <port> ");
    QTest::newRow("code third") << QStringList{"a", "<dir>", kCode}
                                << QStringLiteral(" a <dir> *** ");
    QTest::newRow("code fourth") << QStringList{"a", "<dir>", "<port>", kCode}
                                 << QStringLiteral(" a <dir> <port> ***");
    QTest::newRow("code twice") << QStringList{kCode, "<dir>", "<port>", kCode}
                                << QStringLiteral(" *** <dir> <port> ***");
    QTest::newRow("fifth not shown") << QStringList{kCode, "<dir>", "<port>", "d", kCode}
                                     << QStringLiteral(" *** <dir> <port> d");
}

// The agent runs in each case; with more than three arguments it has no
// connection and waits for nothing, so it is ended once it is ready.
void StartupTest::commandLine()
{
    QFETCH(QStringList, arguments);
    QFETCH(QString, commandLine);
    FakeParent parent;
    const QString port = deadPort();
    parent.launch(expand(arguments, parent, port));
    QVERIFY(QTest::qWaitFor([&] { return parent.trace().contains("Caller Socket Ready")
                                         || parent.trace().contains("caller socket error"); },
                            30000));
    parent.agent.kill();
    parent.agent.waitForFinished(10000);

    const QByteArray trace = parent.trace();
    const QByteArray shown = (QStringLiteral(KESTRID_BINARY) + commandLine
                                  .replace(QLatin1String("<dir>"), parent.dir())
                                  .replace(QLatin1String("<port>"), port))
                                 .toUtf8();
    QVERIFY2(trace.contains("]: " + shown + "\r\n"), trace.constData());
    QVERIFY(!trace.contains(kCode));
    QVERIFY(!trace.contains(kRefusal));
    QVERIFY(trace.contains("CProcBase::CreateCallerSocket("));
}

void StartupTest::startupSequence_data()
{
    QTest::addColumn<bool>("connected");
    QTest::newRow("three arguments, connected") << true;
    QTest::newRow("four arguments, no connection") << false;
}

// The start-up lines stand first and in their order; what the agent adds of
// its own (the run limit) follows them.
void StartupTest::startupSequence()
{
    QFETCH(bool, connected);
    FakeParent parent;
    parent.environment.insert(QStringLiteral(KESTRID_OFFLINE_VARIABLE), QStringLiteral("yes"));
    const QByteArray port = QByteArray::number(parent.port());
    QByteArrayList expected;
    if (connected) {
        QVERIFY(parent.start());
        parent.send("i ping\n");
        QCOMPARE(parent.readLine(), QByteArray("i ping\n"));
        expected = {QByteArray(KESTRID_BINARY) + " *** " + parent.dir().toUtf8() + " " + port + " ",
                    "CProcBase::CreateCallerSocket( '" + port + "', '' )",
                    KESTRID_OFFLINE_VARIABLE " [yes]", "In Offline Mode [1]",
                    "CreateCallerSocket connecting to [127.0.0.1]", "Caller Socket Ready\n"};
    } else {
        parent.launch({kCode, parent.dir(), QString::fromLatin1(port), QStringLiteral("extra")});
        QTRY_VERIFY_WITH_TIMEOUT(TraceMessages(parent.trace()).size() > 3, 30000);
        expected = {QByteArray(KESTRID_BINARY) + " *** " + parent.dir().toUtf8() + " " + port + " extra",
                    "CProcBase::CreateCallerSocket( '', '' )", "Caller Socket Ready\n"};
    }
    const QByteArrayList texts = TraceMessages(parent.trace());
    QVERIFY(texts.size() > expected.size());
    QCOMPARE(texts.mid(0, expected.size()), expected);
    QVERIFY2(texts.at(expected.size()).startsWith("Script runs at a time: "), texts.at(expected.size()).constData());
    if (connected) {
        QVERIFY(parent.stop());
    } else {
        parent.agent.kill();
        parent.agent.waitForFinished(10000);
    }
}

void StartupTest::tracePath_data()
{
    QTest::addColumn<QString>("outputDir");
    QTest::addColumn<QString>("traceFile");
    QTest::newRow("with slash") << QStringLiteral("out/") << QStringLiteral("out/Kestrid.trace");
    QTest::newRow("without slash") << QStringLiteral("out") << QStringLiteral("out/Kestrid.trace");
    QTest::newRow("absolute") << QStringLiteral("<dir>/out") << QStringLiteral("out/Kestrid.trace");
    QTest::newRow("empty: working directory") << QString() << QStringLiteral("Kestrid.trace");
    QTest::newRow("missing directory") << QStringLiteral("missing/out") << QString();
}

// A refused start is enough: the trace opens before the launch code is
// examined. A trace that cannot be created changes nothing else.
void StartupTest::tracePath()
{
    QFETCH(QString, outputDir);
    QFETCH(QString, traceFile);
    FakeParent parent;
    QVERIFY(QDir(parent.dir()).mkdir(QStringLiteral("out")));
    QCOMPARE(run(parent, expand({"-ABCDEF", outputDir, "1"}, parent, QString())), 2);
    QCOMPARE(parent.agent.readAllStandardError(), kRefusal + "\n\n");
    if (traceFile.isEmpty()) {
        QCOMPARE(traceFiles(parent.dir()), QStringList());
        return;
    }
    QCOMPARE(traceFiles(parent.dir()), QStringList{traceFile});
    QVERIFY(parent.file(traceFile).endsWith(kRefusal + "\r\n"));
}

void StartupTest::traceHeader()
{
    FakeParent parent;
    QVERIFY(parent.start());
    parent.send("i ping\n");
    QCOMPARE(parent.readLine(), QByteArray("i ping\n"));
    QVERIFY(parent.stop());
    const QByteArray trace = parent.trace();

    const QString start = headerPattern() + QStringLiteral("main\\.cpp\\[\\d+\\]: ")
                          + QRegularExpression::escape(QStringLiteral(KESTRID_BINARY " *** %1 %2 \r\n")
                                                           .arg(parent.dir())
                                                           .arg(parent.port()));
    QVERIFY2(QRegularExpression(QStringLiteral("^") + start).match(QString::fromUtf8(trace)).hasMatch(),
             trace.constData());
    QVERIFY(trace.endsWith(kClosingBlock));
    // Every line ends in CR LF. Texts may hold line feeds of their own
    // ("Kestrid rcv'd [i ping\n]"), so a bare line feed is a fault only where
    // the next line's location prefix follows it.
    const QRegularExpression bareLineEnd(QStringLiteral("(?<!\r)\n[\\w.]+\\[\\d+\\]: "));
    const QRegularExpressionMatch bare = bareLineEnd.match(QString::fromUtf8(trace));
    QVERIFY2(!bare.hasMatch(), qPrintable(bare.captured()));
    QVERIFY(trace.count("\r\n") >= trace.count("]: "));
}

void StartupTest::twoSessions()
{
    FakeParent parent;
    for (const char *line : {"x first\n", "x second\n"}) {
        QVERIFY(parent.start());
        parent.send(line);
        QVERIFY(!parent.readLine().isEmpty());
        QVERIFY(parent.stop());
        parent.link.reset();
    }
    const QByteArray trace = parent.trace();
    QCOMPARE(QString::fromUtf8(trace).count(QRegularExpression(headerPattern())), 2);
    QCOMPARE(trace.count(kClosingBlock), 2);
    // The second header follows the first session's closing block.
    const qsizetype secondStart = trace.indexOf(kClosingBlock) + kClosingBlock.size();
    QVERIFY(trace.mid(secondStart).startsWith(kBanner + "main.cpp: TRACE session beginning "));
    const qsizetype first = trace.indexOf("[x first\n]");
    QVERIFY(first > 0 && first < secondStart);
    QVERIFY(trace.indexOf("[x second\n]") > secondStart);
}

// The agent runs as a uid of no user, so that its /proc entries would be
// that uid's were it dumpable; the kernel gives a process that is not
// dumpable root's instead. The trace it creates is its owner's alone.
void StartupTest::keptPrivate()
{
    uid_t uid = 61000;
    while (getpwuid(uid) || getgrgid(gid_t(uid)))
        ++uid;
    FakeParent parent;
    QVERIFY(chown(QFile::encodeName(parent.dir()).constData(), uid, gid_t(uid)) == 0);
    parent.agent.setChildProcessModifier([uid] {
        const gid_t gid = gid_t(uid);
        if (setgroups(0, nullptr) != 0 || setresgid(gid, gid, gid) != 0 || setresuid(uid, uid, uid) != 0)
            _exit(99);
    });
    QVERIFY(parent.start());
    parent.send("i ping\n");
    QCOMPARE(parent.readLine(), QByteArray("i ping\n"));

    struct stat status{};
    const QByteArray proc = "/proc/" + QByteArray::number(parent.agent.processId()) + "/status";
    QVERIFY(stat(proc.constData(), &status) == 0);
    QCOMPARE(status.st_uid, uid_t(0));
    struct stat trace{};
    QVERIFY(stat(QFile::encodeName(parent.path(QStringLiteral("Kestrid.trace"))).constData(), &trace) == 0);
    QCOMPARE(trace.st_uid, uid);
    QCOMPARE(trace.st_mode & 0777, mode_t(0600));
    QVERIFY(parent.stop());
}

QTEST_GUILESS_MAIN(StartupTest)
#include "tst_startup.moc"

