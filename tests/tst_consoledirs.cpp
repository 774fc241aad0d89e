// The console's directories, against a user who would plant things in
// them: the output directory it refuses (another user's, or one that others
// may change), the files planted there that it must not use (the trace as
// a link or open to all, an ssh configuration, status records), the
// private directory its records and ssh configuration live in instead, and
// the default output directory, which does not depend on the current one.
#include "consolerun.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr uid_t kOtherUser = 65534;
constexpr int kRefusedStatus = 1;

// Records where the console put the run's status records and ssh
// configuration, and how open the status directory is.
const QByteArray kRecordingDiscovery =
    "cat /proc/$$/environ > env.discovery\n"
    "stat -c %a \"$KESTRID_STATUS_DIR\" > statusmode\n"
    "exit 0\n";

QByteArray recorded(const ConsoleRun &run, const QByteArray &name)
{
    for (const QByteArray &entry : run.file(QStringLiteral("env.discovery")).split('\0'))
        if (entry.startsWith(name + '='))
            return entry.mid(name.size() + 1);
    return QByteArray();
}

mode_t modeOf(const QString &path)
{
    struct stat status {};
    lstat(QFile::encodeName(path).constData(), &status);
    return status.st_mode;
}

bool setMode(const QString &path, mode_t mode)
{
    return chmod(QFile::encodeName(path).constData(), mode) == 0;
}

} // namespace

class ConsoleDirsTest : public QObject
{
    Q_OBJECT

private slots:
    void outputDirectory_data();
    void outputDirectory();
    void privateDirectory_data();
    void privateDirectory();
    void defaultOutputDirectory();
};

void ConsoleDirsTest::outputDirectory_data()
{
    // How the output directory (sandbox/out) is prepared, with what the
    // console then does: its status and what it says.
    QTest::addColumn<QByteArray>("plant");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("told");

    QTest::newRow("another user's directory")
        << QByteArray("foreign") << kRefusedStatus << QByteArray("/out belongs to another user (uid 65534): refused");
    QTest::newRow("others may write to it")
        << QByteArray("0777") << kRefusedStatus << QByteArray("/out may be written by other users (mode 0777): refused");
    QTest::newRow("its group may write to it")
        << QByteArray("0770") << kRefusedStatus << QByteArray("/out may be written by other users (mode 0770): refused");
    QTest::newRow("in a directory others may change")
        << QByteArray("open parent") << kRefusedStatus << QByteArray("/shared, which another user may change");
    QTest::newRow("in another user's directory")
        << QByteArray("foreign parent") << kRefusedStatus << QByteArray("/shared, which another user may change (owner uid 65534");
    // Like /tmp: no one but an entry's owner may rename it.
    QTest::newRow("in a sticky directory") << QByteArray("sticky parent") << 0 << QByteArray();
    QTest::newRow("through a link of the user's own") << QByteArray("own link") << 0 << QByteArray();
    QTest::newRow("a trace link to a victim file") << QByteArray("trace link") << 0 << QByteArray();
    QTest::newRow("a trace others may write") << QByteArray("wide trace") << 0 << QByteArray();
    QTest::newRow("a planted ssh configuration and status directory") << QByteArray("planted") << 0 << QByteArray();
}

void ConsoleDirsTest::outputDirectory()
{
    QFETCH(QByteArray, plant);
    QFETCH(int, status);
    QFETCH(QByteArray, told);
    const bool foreign = plant.startsWith("foreign");
    if (foreign && geteuid() != 0)
        QSKIP("needs root to give a directory to another user");
    ConsoleRun run;
    run.writeScript(QStringLiteral("quilm0.sh"), kRecordingDiscovery);
    QDir sandbox(run.dir());
    QString out = run.path(QStringLiteral("out"));
    if (plant.endsWith("parent")) {
        QVERIFY(sandbox.mkpath(QStringLiteral("shared/out")));
        out = run.path(QStringLiteral("shared/out"));
        QVERIFY(setMode(run.path(QStringLiteral("shared")), plant == "open parent" ? 0777 : plant == "sticky parent" ? 01777 : 0755));
        if (foreign)
            QVERIFY(chown(QFile::encodeName(run.path(QStringLiteral("shared"))).constData(), kOtherUser, kOtherUser) == 0);
    } else if (plant == "own link") {
        QVERIFY(sandbox.mkdir(QStringLiteral("real")));
        QVERIFY(QFile::link(run.path(QStringLiteral("real")), out));
    } else {
        QVERIFY(sandbox.mkdir(QStringLiteral("out")));
    }
    if (plant == "foreign")
        QVERIFY(chown(QFile::encodeName(out).constData(), kOtherUser, kOtherUser) == 0);
    if (plant.startsWith('0'))
        QVERIFY(setMode(out, mode_t(plant.toUInt(nullptr, 8))));
    const QString trace = out + QStringLiteral("/Kestrid.trace");
    const QString victim = run.path(QStringLiteral("victim"));
    run.writeFile(QStringLiteral("victim"), "the victim's own\n");
    QVERIFY(setMode(victim, 0600));
    if (plant == "trace link")
        QVERIFY(QFile::link(victim, trace));
    if (plant == "wide trace") {
        QFile file(trace);
        QVERIFY(file.open(QIODevice::WriteOnly));
        QVERIFY(setMode(trace, 0666));
    }
    if (plant == "planted") {
        // What another user could have left there, had they been able to.
        QVERIFY(sandbox.mkpath(QStringLiteral("out/status-planted")));
        run.writeFile(QStringLiteral("out/ssh_config"), "Host *\n  ProxyCommand touch " + run.dir().toUtf8() + "/pwned\n");
        run.writeFile(QStringLiteral("hosts.ini"), "[odd]\nalt ansible_host=10.0.0.5 ansible_port=2222\n");
    }

    // With a port in the inventory, the console writes an ssh configuration.
    const QStringList commands = plant == "planted"
        ? QStringList{QStringLiteral("-i"), QStringLiteral("hosts.ini"), QStringLiteral("-c"), QStringLiteral("discover odd")}
        : QStringList{QStringLiteral("-c"), QStringLiteral("discover 10.0.0.1")};
    const int got = run.run(QStringList{QStringLiteral("--workdir"), run.dir(), QStringLiteral("-o"), out} + commands);
    QVERIFY2(run.err.contains(told), run.err.constData());
    if (status != 0) {
        QCOMPARE(got, status);
        QCOMPARE(run.err.count('\n'), 1);
        QVERIFY(run.out.isEmpty());
        QVERIFY(!QFile::exists(run.path(QStringLiteral("env.discovery")))); // no agent started
        return;
    }
    QCOMPARE(got, 0);
    QCOMPARE(run.file(QStringLiteral("victim")), QByteArray("the victim's own\n"));
    QCOMPARE(modeOf(victim) & 0777, mode_t(0600));
    if (plant == "trace link")
        QVERIFY(S_ISLNK(modeOf(trace)));
    else
        QCOMPARE(modeOf(trace) & 07777, mode_t(0600));
    // The records and the ssh configuration are not the output directory's.
    const QByteArray statusDir = recorded(run, "KESTRID_STATUS_DIR");
    QVERIFY2(statusDir.startsWith(run.stateDir().toUtf8() + "/tarvo/run/console."), statusDir.constData());
    QCOMPARE(run.file(QStringLiteral("statusmode")), QByteArray("700\n"));
    if (plant == "planted") {
        QCOMPARE(recorded(run, "KESTRID_SSH_CONFIG"), statusDir + "/ssh_config");
        QVERIFY(!QFile::exists(run.path(QStringLiteral("pwned"))));
    }
    // The agent is given the directory's canonical path.
    const QString canonical = plant == "own link" ? run.path(QStringLiteral("real")) : out;
    QCOMPARE(recorded(run, "KESTRID_RESULT_DIR"), canonical.toUtf8());
    QVERIFY(run.err.contains("the agent's trace and results are in " + canonical.toUtf8()));
}

void ConsoleDirsTest::privateDirectory_data()
{
    // $XDG_RUNTIME_DIR (none, or sandbox/runtime in the mode given) and
    // the scripts' state directory's mode; where the records go (under the
    // sandbox), or what the console says when it refuses.
    QTest::addColumn<int>("runtimeMode");   // -1: not set
    QTest::addColumn<int>("stateMode");
    QTest::addColumn<bool>("foreignRuntime");
    QTest::addColumn<QByteArray>("where");

    QTest::newRow("no runtime directory") << -1 << 0700 << false << QByteArray("state/tarvo/run/console.");
    QTest::newRow("the user's runtime directory") << 0700 << 0700 << false << QByteArray("runtime/kestrid/console.");
    QTest::newRow("a runtime directory others may write to")
        << 0777 << 0700 << false << QByteArray("state/tarvo/run/console.");
    QTest::newRow("a runtime directory its group may write to")
        << 0770 << 0700 << false << QByteArray("state/tarvo/run/console.");
    QTest::newRow("another user's runtime directory") << 0700 << 0700 << true << QByteArray("state/tarvo/run/console.");
    QTest::newRow("a state directory others may write to")
        << -1 << 0777 << false << QByteArray("/state/tarvo may be written by other users (mode 0777): refused");
}

void ConsoleDirsTest::privateDirectory()
{
    QFETCH(int, runtimeMode);
    QFETCH(int, stateMode);
    QFETCH(bool, foreignRuntime);
    QFETCH(QByteArray, where);
    if (foreignRuntime && geteuid() != 0)
        QSKIP("needs root to give a directory to another user");
    ConsoleRun run;
    run.writeScript(QStringLiteral("quilm0.sh"), kRecordingDiscovery);
    QVERIFY(QDir(run.dir()).mkpath(QStringLiteral("state/tarvo")));
    QVERIFY(setMode(run.path(QStringLiteral("state/tarvo")), mode_t(stateMode)));
    if (runtimeMode >= 0) {
        QVERIFY(QDir(run.dir()).mkdir(QStringLiteral("runtime")));
        QVERIFY(setMode(run.path(QStringLiteral("runtime")), mode_t(runtimeMode)));
        if (foreignRuntime)
            QVERIFY(chown(QFile::encodeName(run.path(QStringLiteral("runtime"))).constData(), kOtherUser, kOtherUser) == 0);
        run.environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), run.path(QStringLiteral("runtime")));
    }
    const int status = run.runScript("discover 10.0.0.1\n");
    if (!where.endsWith("console.")) {
        QCOMPARE(status, kRefusedStatus);
        QVERIFY2(run.err.contains(where), run.err.constData());
        QVERIFY(!QFile::exists(run.path(QStringLiteral("env.discovery"))));
        return;
    }
    QCOMPARE(status, 0);
    const QByteArray statusDir = recorded(run, "KESTRID_STATUS_DIR");
    QVERIFY2(statusDir.startsWith(run.path(QString::fromLatin1(where)).toUtf8()), statusDir.constData());
    QCOMPARE(run.file(QStringLiteral("statusmode")), QByteArray("700\n"));
    QVERIFY(!QFile::exists(QString::fromUtf8(statusDir))); // removed with the session
    if (foreignRuntime || runtimeMode > 0700)
        QVERIFY(!QFile::exists(run.path(QStringLiteral("runtime/kestrid"))));
}

void ConsoleDirsTest::defaultOutputDirectory()
{
    // From the root directory, which the console cannot write to as
    // another user (and must not as root): the XDG state home, made
    // owner-only; -o still chooses.
    ConsoleRun run;
    run.writeScript(QStringLiteral("quilm0.sh"), kRecordingDiscovery);
    QProcess console;
    console.setProcessEnvironment(run.environment);
    console.setWorkingDirectory(QStringLiteral("/"));
    console.start(QStringLiteral(KESTRID_CONSOLE), {QStringLiteral("--workdir"), run.dir(), QStringLiteral("-c"),
                                                    QStringLiteral("discover 10.0.0.1")});
    console.closeWriteChannel();
    QVERIFY(console.waitForFinished(60000));
    const QByteArray err = console.readAllStandardError();
    QVERIFY2(console.exitCode() == 0, err.constData());
    const QString output = run.stateDir() + QStringLiteral("/tarvo/kestrid-out");
    QVERIFY(QFile::exists(output + QStringLiteral("/Kestrid.trace")));
    QCOMPARE(modeOf(output) & 0777, mode_t(0700));
    QCOMPARE(recorded(run, "KESTRID_RESULT_DIR"), output.toUtf8());
    QVERIFY2(err.contains("the agent's trace and results are in " + output.toUtf8()), err.constData());
    QVERIFY(!QFile::exists(QStringLiteral("/kestrid-out/Kestrid.trace")));
}

QTEST_GUILESS_MAIN(ConsoleDirsTest)
#include "tst_consoledirs.moc"
