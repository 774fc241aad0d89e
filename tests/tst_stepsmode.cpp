// The compiled half's steps mode, the station's end of a service run's one
// session, with a shell script standing in for the login: the target's
// local lock taken first (or "=busy" and no session), the program, the
// files only after "go" and the password line, the answers to "line" as
// bash's read gives them, the bounds (the rest after go, the whole
// session, a session deaf to TERM), a signal passed on, and a flood read to
// its end with only its last 64 KiB kept.
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>



namespace {

using Exchanges = QList<QPair<QByteArray, QByteArray>>;

const QString kHelper = QStringLiteral(KESTRID_SCRIPTS_DIR "/kestrid-discovery");

} // namespace

class StepsModeTest : public QObject
{
    Q_OBJECT

private slots:
    void init();
    void dialogue_data();
    void dialogue();
    void signalPassedOn();
    void lockHeldElsewhere();

private:
    // Starts the steps mode around SESSION (sh -c), bounded by SECONDS, a
    // step's time of STEP, with two files open on descriptors 5 and 6 and
    // the lock file on 7 (a second's wait).
    void start(QProcess &steps, const QByteArray &session, int step, int seconds);
    QByteArray kept(const char *name) const;

    std::unique_ptr<QTemporaryDir> dir;
};

void StepsModeTest::init()
{
    dir = std::make_unique<QTemporaryDir>();
    QVERIFY(dir->isValid());
    for (const auto &[name, text] : {std::pair{"program", "PROGRAM\n"}, {"one", "first file\n"}, {"two", "second file\n"}}) {
        QFile file(dir->filePath(QString::fromLatin1(name)));
        QVERIFY(file.open(QIODevice::WriteOnly) && file.write(text) == qint64(qstrlen(text)));
    }
}

void StepsModeTest::start(QProcess &steps, const QByteArray &session, int step, int seconds)
{
    const QString launch = QStringLiteral("exec 5<\"$1/one\" 6<\"$1/two\" 7>>\"$1/lock\"; exec \"$2\" steps \"$1/program\" "
                                          "\"$1/out\" \"$1/err\" %1 5,6 7/1 1 %2 sh -c \"$3\"")
                               .arg(step)
                               .arg(seconds);
    steps.start(QStringLiteral("/bin/sh"),
                {QStringLiteral("-c"), launch, QStringLiteral("sh"), dir->path(), kHelper, QString::fromUtf8(session)});
    QVERIFY(steps.waitForStarted());
}

QByteArray StepsModeTest::kept(const char *name) const
{
    QFile file(dir->filePath(QString::fromLatin1(name)));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("(none)");
}

// Each exchange is a request and the answer expected ("" for none); the
// session's status, what OUT and ERR keep at the end.
void StepsModeTest::dialogue_data()
{
    QTest::addColumn<QByteArray>("session");
    QTest::addColumn<int>("step");
    QTest::addColumn<int>("seconds");
    QTest::addColumn<Exchanges>("exchanges");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("out");
    QTest::addColumn<QByteArray>("err");

    const QByteArray echoing = "echo marker; IFS= read -r p; echo \"program:$p\"; IFS= read -r w; echo \"password:$w\"; "
                               "cat; echo done >&2; exit 3";
    QTest::newRow("the files follow go and the password line")
        << echoing << 10 << 60
        << Exchanges{{"line 20", "+marker"},
                                                {"line 20", "+program:PROGRAM"},
                                                {"line 1", "!"}, // nothing is sent before go
                                                {"go\nsecret", ""}}
        << 3 << QByteArray("password:secret\nfirst file\nsecond file\n") << QByteArray("done\n");
    QTest::newRow("stop ends the input after the program")
        << echoing << 10 << 60
        << Exchanges{{"line 20", "+marker"}, {"stop", ""}} << 3
        << QByteArray("program:PROGRAM\npassword:\n") << QByteArray("done\n");
    QTest::newRow("a line cut at 512 bytes, the output's end with a partial line")
        << QByteArray("head -c 600 /dev/zero | tr '\\0' x; printf '\\nlast'") << 10 << 60
        << Exchanges{{"line 20", '+' + QByteArray(512, 'x')},
                                                {"line 20", '+' + QByteArray(88, 'x')},
                                                {"line 20", "-last"},
                                                {"stop", ""}}
        << 0 << QByteArray() << QByteArray();
    QTest::newRow("a flood is read to its end, its last 64 KiB kept")
        << QByteArray("echo marker; head -c 1000000 /dev/zero | tr '\\0' e >&2; head -c 1000000 /dev/zero | tr '\\0' o; "
                      "echo; echo end")
        << 20 << 60 << Exchanges{{"line 20", "+marker"}, {"stop", ""}} << 0
        << QByteArray(65536 - 5, 'o') + "\nend\n" << QByteArray(65536, 'e');
    QTest::newRow("the rest after go runs past a step's time")
        << QByteArray("echo marker; cat >/dev/null; exec sleep 60") << 1 << 60
        << Exchanges{{"line 20", "+marker"}, {"go\nsecret", ""}} << 124 << QByteArray()
        << QByteArray();
    QTest::newRow("the session runs past its bound")
        << QByteArray("echo marker; exec sleep 60") << 10 << 1
        << Exchanges{{"line 20", "+marker"}, {"line 20", "-"}, {"stop", ""}} << 124
        << QByteArray() << QByteArray();
    QTest::newRow("a session deaf to TERM is killed")
        << QByteArray("trap '' TERM; echo marker; exec sleep 60") << 10 << 1
        << Exchanges{{"line 20", "+marker"}, {"line 20", "-"}, {"stop", ""}} << 137
        << QByteArray() << QByteArray();
}

void StepsModeTest::dialogue()
{
    QFETCH(QByteArray, session);
    QFETCH(int, step);
    QFETCH(int, seconds);
    QFETCH(Exchanges, exchanges);
    QFETCH(int, status);
    QFETCH(QByteArray, out);
    QFETCH(QByteArray, err);
    QProcess steps;
    start(steps, session, step, seconds);
    for (const auto &[request, expected] : exchanges) {
        steps.write(request + '\n');
        if (expected.isEmpty())
            continue;
        while (!steps.canReadLine() && steps.waitForReadyRead(30000)) {
        }
        QCOMPARE(steps.readLine(), expected + '\n');
    }
    steps.closeWriteChannel();
    QVERIFY(steps.waitForFinished(30000));
    QCOMPARE(steps.exitStatus(), QProcess::NormalExit);
    QCOMPARE(steps.exitCode(), status);
    QCOMPARE(steps.readAllStandardOutput(), QByteArray());
    QCOMPARE(kept("out"), out);
    QCOMPARE(kept("err"), err);
}

// The agent's TERM reaches the session, whose status is then the script's.
void StepsModeTest::signalPassedOn()
{
    QProcess steps;
    start(steps, "echo marker; exec sleep 60", 10, 60);
    steps.write("line 20\n");
    while (!steps.canReadLine() && steps.waitForReadyRead(30000)) {
    }
    QCOMPARE(steps.readLine(), QByteArray("+marker\n"));
    steps.terminate();
    steps.closeWriteChannel();
    QVERIFY(steps.waitForFinished(30000));
    QCOMPARE(steps.exitCode(), 128 + SIGTERM);
}

// While another process holds the target's lock, no session starts (its
// mark would be written) and the script hears "=busy".
void StepsModeTest::lockHeldElsewhere()
{
    QProcess holder;
    holder.start(QStringLiteral("flock"), {dir->filePath(QStringLiteral("lock")), QStringLiteral("sleep"), QStringLiteral("60")});
    QVERIFY(holder.waitForStarted());
    for (int i = 0; i < 100 && QProcess::execute(QStringLiteral("flock"), {QStringLiteral("-n"), dir->filePath(QStringLiteral("lock")), QStringLiteral("true")}) == 0; ++i)
        QTest::qWait(50);
    QProcess steps;
    const QString ran = dir->filePath(QStringLiteral("ran"));
    start(steps, "touch '" + ran.toUtf8() + "'; echo marker", 10, 60);
    steps.write("line 20\n");
    while (!steps.canReadLine() && steps.waitForReadyRead(30000)) {
    }
    QCOMPARE(steps.readLine(), QByteArray("=busy\n"));
    steps.closeWriteChannel();
    QVERIFY(steps.waitForFinished(30000));
    QCOMPARE(steps.exitCode(), 0);
    QVERIFY(!QFile::exists(ran));
    holder.kill();
    holder.waitForFinished();
}

QTEST_GUILESS_MAIN(StepsModeTest)
#include "tst_stepsmode.moc"
