// The discovery's session program (target/discovery.sh) as a target's shell
// runs it: its constant command with the input both paths send, one brace
// group that the shell reads as a script. A whole input brings the document
// back and leaves nothing but the lock file; one cut short runs nothing;
// an input that cannot be opened by name (a socket) is read through cat.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>
#include <QThread>

#include <sys/socket.h>
#include <unistd.h>

namespace {

const char kCommandPrefix[] = "# kestrid-session-command: ";

QByteArray readFile(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray shQuote(QByteArray word)
{
    return '\'' + word.replace('\'', "'\\''") + '\'';
}

// Descriptor 0 of the session's shell, when it is to be a socket.
int socketInput = -1;

void inputFromSocket()
{
    if (socketInput >= 0)
        dup2(socketInput, 0);
}

struct Session {
    int status = -1;
    QByteArray output, errors;
};

} // namespace

class DiscoverySessionTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void wholeInput_data();
    void wholeInput();
    void cutShort_data();
    void cutShort();
    void programLimit_data();
    void programLimit();

private:
    QByteArray input() const;
    Session run(const QByteArray &input, bool throughSocket = false);

    std::unique_ptr<QTemporaryDir> home;
    QString dir;
    QByteArray command;
};

void DiscoverySessionTest::init()
{
    home = std::make_unique<QTemporaryDir>();
    QVERIFY(home->isValid());
    dir = home->filePath(QStringLiteral("tarvo"));
    const QByteArray session = readFile(QStringLiteral(KESTRID_SCRIPTS_DIR "/target/discovery.sh"));
    QVERIFY(session.startsWith(kCommandPrefix));
    command = session.mid(int(sizeof kCommandPrefix - 1), session.indexOf('\n') - int(sizeof kCommandPrefix - 1));
}

// As quilm0.sh and kestrid-discovery build it.
QByteArray DiscoverySessionTest::input() const
{
    const QByteArray d = dir.toUtf8();
    QByteArray arguments = "set --";
    for (const QByteArray &word : {d, d + "/bremmit_a", d + "/sorrelin.xml", QByteArray("5"), QByteArray("5"),
                                   QByteArray("rm"), QByteArray("-f")})
        arguments += ' ' + shQuote(word);
    return "{\n" + arguments + "\nbremmit_a=" + shQuote(readFile(QStringLiteral(KESTRID_SCRIPTS_DIR "/bremmit_a")))
           + '\n' + readFile(QStringLiteral(KESTRID_SCRIPTS_DIR "/target/discovery.sh")) + "}\n";
}

Session DiscoverySessionTest::run(const QByteArray &input, bool throughSocket)
{
    int ends[2] = {-1, -1};
    if (throughSocket && socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, ends) != 0)
        return {};
    QProcess shell;
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    environment.insert(QStringLiteral("HOME"), home->path());
    shell.setProcessEnvironment(environment);
    socketInput = ends[1];
    shell.setChildProcessModifier(inputFromSocket);
    shell.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QString::fromUtf8(command)});
    socketInput = -1;
    if (throughSocket) {
        close(ends[1]);
        const bool sent = write(ends[0], input.constData(), size_t(input.size())) == input.size();
        close(ends[0]);
        if (!sent)
            return {};
    } else {
        shell.write(input);
        shell.closeWriteChannel();
    }
    Session session;
    if (!shell.waitForFinished(20000))
        return session;
    session.status = shell.exitStatus() == QProcess::NormalExit ? shell.exitCode() : -1;
    session.output = shell.readAllStandardOutput();
    session.errors = shell.readAllStandardError();
    return session;
}

void DiscoverySessionTest::wholeInput_data()
{
    QTest::addColumn<bool>("throughSocket");
    QTest::newRow("a pipe (read as a script)") << false;
    QTest::newRow("a socket (read through cat)") << true;
}

void DiscoverySessionTest::wholeInput()
{
    QFETCH(bool, throughSocket);
    const Session session = run(input(), throughSocket);
    QCOMPARE(session.status, 0);
    QVERIFY2(session.errors.startsWith("kestrid-linux-target\n"), session.errors.constData());
    QVERIFY(session.output.startsWith("<host>\n     <os_type>Linux</os_type>\n"));
    QVERIFY(session.output.endsWith("</host>\n"));
    // Nothing of the run stays but the lock file.
    QVERIFY(!QFile::exists(dir));
    QCOMPARE(QDir(home->path()).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
             QStringList{QStringLiteral(".tarvo.lock")});
    // A directory of this user's that a run cut short left is taken.
    QVERIFY(QDir().mkdir(dir));
    QCOMPARE(run(input(), throughSocket).status, 0);
    QVERIFY(!QFile::exists(dir));
}

void DiscoverySessionTest::cutShort_data()
{
    QTest::addColumn<QByteArray>("after");
    QTest::newRow("in the arguments") << QByteArray("set -- '");
    QTest::newRow("in the program's text") << QByteArray("write_document() {");
    QTest::newRow("in the session") << QByteArray("flock -w");
    QTest::newRow("before the group's end") << QByteArray("exit \"$status\"\n");
}

void DiscoverySessionTest::cutShort()
{
    QFETCH(QByteArray, after);
    const QByteArray whole = input();
    const int at = whole.indexOf(after);
    QVERIFY(at > 0);
    for (bool throughSocket : {false, true}) {
        const Session session = run(whole.left(at + after.size()), throughSocket);
        QVERIFY(session.status != 0);
        QCOMPARE(session.output, QByteArray());
        // Nothing ran: no lock file, no directory.
        QVERIFY(!QFile::exists(dir));
        QVERIFY(!QFile::exists(home->filePath(QStringLiteral(".tarvo.lock"))));
    }
}

// The discovery program's own limit (bremmit_a LIMIT OUTDIR): a read that
// stalls (a FIFO where /proc/uptime was, in a mount namespace of its own)
// ends the program with 9 once LIMIT is over; without a sleep to start it
// runs unbounded, never ended early.
void DiscoverySessionTest::programLimit_data()
{
    QTest::addColumn<bool>("withSleep");
    QTest::addColumn<int>("status");
    QTest::newRow("a read that stalls") << true << 9;
    QTest::newRow("no sleep to start") << false << 0;
}

void DiscoverySessionTest::programLimit()
{
    QFETCH(bool, withSleep);
    QFETCH(int, status);
    if (geteuid() != 0)
        QSKIP("a mount namespace of its own needs root");
    const QString fifo = home->filePath(QStringLiteral("stall"));
    // The tools the program and the namespace need, and sleep or not.
    const QString bin = home->filePath(QStringLiteral("bin"));
    QVERIFY(QDir().mkpath(dir));
    QVERIFY(QDir().mkpath(bin));
    QStringList tools = {QStringLiteral("sh"), QStringLiteral("mkfifo"), QStringLiteral("mount")};
    if (withSleep)
        tools << QStringLiteral("sleep");
    for (const QString &tool : tools)
        QVERIFY(QFile::link(QStandardPaths::findExecutable(tool), bin + QLatin1Char('/') + tool));
    QProcess program;
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("PATH"), bin);
    program.setProcessEnvironment(environment);
    program.start(QStringLiteral("/usr/bin/unshare"),
                  {QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private"), QStringLiteral("sh"),
                   QStringLiteral("-c"), QStringLiteral("mkfifo \"$1\" && mount --bind \"$1\" /proc/uptime && exec sh \"$2\" 1 \"$3\""),
                   QStringLiteral("sh"), fifo, QStringLiteral(KESTRID_SCRIPTS_DIR "/bremmit_a"), dir});
    if (!withSleep) {
        // The read waits for a writer, which comes after the limit.
        QThread::msleep(1500);
        QProcess writer;
        writer.start(QStringLiteral("timeout"), {QStringLiteral("10"), QStringLiteral("sh"), QStringLiteral("-c"),
                                                  QStringLiteral("echo '12345.67 0.00' >\"$0\""), fifo});
        QVERIFY(writer.waitForFinished(20000));
        QCOMPARE(writer.exitCode(), 0);
    }
    QVERIFY(program.waitForFinished(20000));
    QCOMPARE(program.exitCode(), status);
    if (withSleep)
        QVERIFY(program.readAllStandardError().contains("bremmit_a: reading the facts took longer than 1 s\n"));
    else
        QVERIFY(readFile(dir + QStringLiteral("/sorrelin.xml")).contains("<uptime_seconds>12345</uptime_seconds>"));
}

QTEST_GUILESS_MAIN(DiscoverySessionTest)
#include "tst_discoverysession.moc"
