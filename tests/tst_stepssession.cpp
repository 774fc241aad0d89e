// The constant command of an install's or a removal's session as a
// target's shell runs it (transport_steps.sh): the kind marker, then the
// program, read in blocks by head, then the rest of the input for the
// program. The rest comes only once the program has said something, and
// head must have left all of it; an input cut short anywhere runs nothing.
// Both with dash and with bash as the target's sh.
#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

// What the scripts build: the command, and the input up to the program's
// end for PROGRAM with ARG (linux_program_text, the program one group).
QByteArray fromScripts(const QByteArray &expression)
{
    QProcess bash;
    bash.setWorkingDirectory(QStringLiteral(KESTRID_SCRIPTS_DIR));
    bash.start(QStringLiteral("/bin/bash"),
               {QStringLiteral("-c"), QStringLiteral("TRANSPORT_NAME=test; . ./transport.sh && . ./transport_steps.sh && ")
                                          + QString::fromUtf8(expression)});
    bash.closeWriteChannel();
    return bash.waitForFinished(20000) && bash.exitCode() == 0 ? bash.readAllStandardOutput() : QByteArray();
}

} // namespace

class StepsSessionTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void init();
    void restIsTheProgramsOwn_data();
    void restIsTheProgramsOwn();
    void cutShort_data();
    void cutShort();

private:
    QByteArray input(const QByteArray &program) const;
    void startShell(QProcess &shell, const QString &sh);

    QByteArray command;
    std::unique_ptr<QTemporaryDir> dir;
};

void StepsSessionTest::initTestCase()
{
    command = fromScripts("printf %s \"$LINUX_STEPS_SESSION_COMMAND\"");
    QVERIFY(command.startsWith("exec sh -c '"));
}

void StepsSessionTest::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    for (const QString &sh : {QStringLiteral("dash"), QStringLiteral("bash")}) {
        QVERIFY(QDir().mkpath(dir->filePath(sh)));
        QVERIFY(QFile::link(QStringLiteral("/bin/") + sh, dir->filePath(sh + QStringLiteral("/sh"))));
    }
}

QByteArray StepsSessionTest::input(const QByteArray &program) const
{
    QByteArray quoted = program;
    quoted.replace('\'', "'\\''");
    const QByteArray file = dir->filePath(QStringLiteral("ran")).toUtf8();
    return fromScripts("linux_program_text text $'{\\n'" + QByteArray("'") + quoted + "'$'\\n}' '" + file
                       + "' && printf %s \"$text\"");
}

// The target's sh is SH (PATH): dash or bash.
void StepsSessionTest::startShell(QProcess &shell, const QString &sh)
{
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("PATH"), dir->filePath(sh) + QStringLiteral(":/usr/bin:/bin"));
    shell.setProcessEnvironment(environment);
    shell.start(QStringLiteral("/bin/sh"), {QStringLiteral("-c"), QString::fromUtf8(command)});
    QVERIFY(shell.waitForStarted());
}

void StepsSessionTest::restIsTheProgramsOwn_data()
{
    QTest::addColumn<QString>("sh");
    QTest::newRow("dash") << QStringLiteral("dash");
    QTest::newRow("bash") << QStringLiteral("bash");
}

// A program of many lines (more than one block of head's) says it is
// ready; only then comes the rest, which it reads whole.
void StepsSessionTest::restIsTheProgramsOwn()
{
    QFETCH(QString, sh);
    QByteArray filler;
    for (int line = 0; line < 3000; ++line)
        filler += ": line " + QByteArray::number(line) + " of a long program\n";
    const QByteArray text = input(filler + "echo ready\ncat >\"$1\"");
    QVERIFY(text.size() > 64 * 1024);
    QProcess shell;
    startShell(shell, sh);
    shell.write(text);
    QVERIFY(shell.waitForReadyRead(20000));
    while (!shell.canReadLine() && shell.waitForReadyRead(20000)) {
    }
    QCOMPARE(shell.readLine(), QByteArray("kestrid-linux-target\n"));
    while (!shell.canReadLine() && shell.waitForReadyRead(20000)) {
    }
    QCOMPARE(shell.readLine(), QByteArray("ready\n"));
    shell.write("go\nthe password line\n\x01 and a file's bytes");
    shell.closeWriteChannel();
    QVERIFY(shell.waitForFinished(20000));
    QCOMPARE(shell.exitCode(), 0);
    QFile ran(dir->filePath(QStringLiteral("ran")));
    QVERIFY(ran.open(QIODevice::ReadOnly));
    QCOMPARE(ran.readAll(), QByteArray("go\nthe password line\n\x01 and a file's bytes"));
}

void StepsSessionTest::cutShort_data()
{
    QTest::addColumn<QString>("sh");
    QTest::addColumn<QByteArray>("after");
    for (const QString &sh : {QStringLiteral("dash"), QStringLiteral("bash")}) {
        const QByteArray name = sh.toUtf8();
        QTest::newRow(name + ": after the count") << sh << QByteArray("\n");
        QTest::newRow(name + ": in the arguments") << sh << QByteArray("set -- '");
        QTest::newRow(name + ": after the arguments") << sh << QByteArray("ran'\n");
        QTest::newRow(name + ": in the program") << sh << QByteArray("touch ");
        QTest::newRow(name + ": before the group's end") << sh << QByteArray("second\"\n");
    }
}

// The input ends early: the marker, then nothing of the program runs.
void StepsSessionTest::cutShort()
{
    QFETCH(QString, sh);
    QFETCH(QByteArray, after);
    const QByteArray whole = input("touch \"$1\"\necho \"$1 second\"");
    const int at = whole.indexOf(after);
    QVERIFY(at > 0);
    QProcess shell;
    startShell(shell, sh);
    shell.write(whole.left(at + after.size()));
    shell.closeWriteChannel();
    QVERIFY(shell.waitForFinished(20000));
    QVERIFY(shell.exitCode() != 0);
    QCOMPARE(shell.readAllStandardOutput(), QByteArray("kestrid-linux-target\n"));
    QVERIFY(!QFile::exists(dir->filePath(QStringLiteral("ran"))));
}

QTEST_GUILESS_MAIN(StepsSessionTest)
#include "tst_stepssession.moc"
