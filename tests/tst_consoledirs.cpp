// The console's directories, against a user who would plant things in
// them: the output directory it refuses (another user's, or one that others
// may change), the files planted there that it must not use (the trace as
// a link or open to all, an ssh configuration, status records), the
// private directory its records and ssh configuration live in instead, the
// result directory, checked as the output directory is, and the results
// read there; the host agents' directories, which no user word can move
// and no link can redirect; and the default output directory, which does
// not depend on the current one.
#include "consolerun.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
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

// `text` with %1 for the sandbox's directory.
QByteArray filled(const QByteArray &text, const ConsoleRun &run)
{
    return QByteArray(text).replace("%1", run.dir().toUtf8());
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
    void resultDirectory_data();
    void resultDirectory();
    void hostDirectories_data();
    void hostDirectories();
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

void ConsoleDirsTest::resultDirectory_data()
{
    // KESTRID_RESULT_DIR (sandbox/results, or sandbox/shared/results) as
    // planted, with what the console then does: its status, what it says,
    // and whether it showed the facts of the discovery's own document.
    QTest::addColumn<QByteArray>("plant");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("told");
    QTest::addColumn<bool>("factsShown");

    QTest::newRow("missing: made owner-only") << QByteArray("missing") << 0 << QByteArray() << true;
    QTest::newRow("others may write to it")
        << QByteArray("0777") << kRefusedStatus
        << QByteArray("the result directory %1/results may be written by other users (mode 0777): refused") << false;
    QTest::newRow("in a directory others may change")
        << QByteArray("open parent") << kRefusedStatus
        << QByteArray("the result directory %1/shared/results lies in %1/shared, which another user may change") << false;
    QTest::newRow("another user's")
        << QByteArray("foreign") << kRefusedStatus
        << QByteArray("the result directory %1/results belongs to another user (uid 65534): refused") << false;
    QTest::newRow("through a link of the user's own") << QByteArray("own link") << 0 << QByteArray() << true;
    QTest::newRow("a result that is a link to another document")
        << QByteArray("result link") << 0 << QByteArray("not read: ") << false;
    QTest::newRow("a result others may write")
        << QByteArray("wide result") << 0 << QByteArray("results/10.0.0.1.xml may be written by other users (mode 0666)") << false;
}

void ConsoleDirsTest::resultDirectory()
{
    QFETCH(QByteArray, plant);
    QFETCH(int, status);
    QFETCH(QByteArray, told);
    QFETCH(bool, factsShown);
    if (plant == "foreign" && geteuid() != 0)
        QSKIP("needs root to give a directory to another user");
    ConsoleRun run;
    QDir sandbox(run.dir());
    QString results = run.path(QStringLiteral("results"));
    // The discovery's own document; or a link to a victim's, or one open to all.
    run.writeFile(QStringLiteral("victim.xml"), "<host><os_name>the victim's</os_name></host>");
    const QByteArray place = plant == "result link" ? "ln -s \"$PWD/victim.xml\" \"$KESTRID_RESULT_DIR/$TARVO_FILE4\"\n"
        : plant == "wide result" ? "chmod 666 \"$KESTRID_RESULT_DIR/$TARVO_FILE4\"\n"
                                 : "";
    run.writeScript(QStringLiteral("quilm0.sh"),
                    "printf '<host><os_name>its own</os_name></host>' > \"$KESTRID_RESULT_DIR/$TARVO_FILE4\"\n"
                    "[ -n \"" + place.left(2) + "\" ] && rm \"$KESTRID_RESULT_DIR/$TARVO_FILE4\"\n"
                    + (plant == "wide result" ? "printf '<host><os_name>its own</os_name></host>' > \"$KESTRID_RESULT_DIR/$TARVO_FILE4\"\n" : "")
                    + place + "cat /proc/$$/environ > env.discovery\nexit 0\n");
    if (plant == "open parent") {
        QVERIFY(sandbox.mkpath(QStringLiteral("shared/results")));
        QVERIFY(setMode(run.path(QStringLiteral("shared")), 0777));
        results = run.path(QStringLiteral("shared/results"));
    } else if (plant == "own link") {
        QVERIFY(sandbox.mkdir(QStringLiteral("real")));
        QVERIFY(QFile::link(run.path(QStringLiteral("real")), results));
    } else if (plant != "missing") {
        QVERIFY(sandbox.mkdir(QStringLiteral("results")));
    }
    if (plant.startsWith('0'))
        QVERIFY(setMode(results, mode_t(plant.toUInt(nullptr, 8))));
    if (plant == "foreign")
        QVERIFY(chown(QFile::encodeName(results).constData(), kOtherUser, kOtherUser) == 0);
    run.environment.insert(QStringLiteral("KESTRID_RESULT_DIR"), results);
    const int got = run.runScript("discover 10.0.0.1\n");
    QVERIFY2((run.out + run.err).contains(filled(told, run)), (run.out + run.err).constData());
    QCOMPARE(got, status);
    QCOMPARE(run.out.contains("its own"), factsShown);
    QVERIFY(!run.out.contains("the victim's"));
    if (status == kRefusedStatus) {
        QVERIFY(!QFile::exists(run.path(QStringLiteral("env.discovery")))); // no agent started
        return;
    }
    // The agent is given the directory's canonical path, owner-only.
    const QString canonical = plant == "own link" ? run.path(QStringLiteral("real")) : results;
    QCOMPARE(recorded(run, "KESTRID_RESULT_DIR"), canonical.toUtf8());
    QCOMPARE(modeOf(canonical) & 07777, plant == "missing" ? mode_t(0700) : modeOf(canonical) & 07777);
}

void ConsoleDirsTest::hostDirectories_data()
{
    // An install's host agent gets its own directory, hosts/USER@HOST in
    // the output directory: what the user word or a planted entry could
    // make of it, and what the console then does.
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QByteArray>("plant");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("told");
    QTest::addColumn<QString>("neverMade");   // under the sandbox

    QTest::newRow("made owner-only, one level at a time")
        << QByteArray("install 10.0.0.1 u a.exe Svc start") << QByteArray() << 0 << QByteArray() << QString();
    QTest::newRow("an older host directory others may read, narrowed")
        << QByteArray("install 10.0.0.1 u a.exe Svc start") << QByteArray("open host") << 0 << QByteArray() << QString();
    QTest::newRow("an install's user word that climbs out")
        << QByteArray("install 10.0.0.1 ../../x a.exe Svc start") << QByteArray() << 1
        << QByteArray("install: refused user '../../x': a user is letters, digits and . _ @ -, not beginning with -")
        << QStringLiteral("x@10.0.0.1");
    QTest::newRow("a discovery's --user word")
        << QByteArray("discover 10.0.0.1 --user ../x") << QByteArray() << 1
        << QByteArray("discover: refused user '../x'") << QString();
    QTest::newRow("a user word that is an option")
        << QByteArray("install 10.0.0.1 -oProxyCommand=x a.exe Svc start") << QByteArray() << 1
        << QByteArray("install: refused user '-oProxyCommand=x'") << QStringLiteral("out/hosts");
    QTest::newRow("hosts/ a link to elsewhere")
        << QByteArray("install 10.0.0.1 u a.exe Svc start") << QByteArray("hosts link") << 1
        << QByteArray("cannot create %1/out/hosts: Not a directory") << QStringLiteral("elsewhere/u@10.0.0.1");
    QTest::newRow("the host directory a link to elsewhere")
        << QByteArray("install 10.0.0.1 u a.exe Svc start") << QByteArray("host link") << 1
        << QByteArray("cannot create %1/out/hosts/u@10.0.0.1: Not a directory") << QStringLiteral("elsewhere/Kestrid.trace");
}

void ConsoleDirsTest::hostDirectories()
{
    QFETCH(QByteArray, command);
    QFETCH(QByteArray, plant);
    QFETCH(int, status);
    QFETCH(QByteArray, told);
    QFETCH(QString, neverMade);
    ConsoleRun run;
    run.writeScript(QStringLiteral("Varnholt.sh"), "exit 0\n");
    run.writeScript(QStringLiteral("quilm0.sh"), "exit 0\n");
    QDir sandbox(run.dir());
    QVERIFY(sandbox.mkpath(QStringLiteral("out")) && sandbox.mkpath(QStringLiteral("elsewhere")));
    QVERIFY(setMode(run.outputDir(), 0700));
    if (plant == "hosts link")
        QVERIFY(QFile::link(run.path(QStringLiteral("elsewhere")), run.path(QStringLiteral("out/hosts"))));
    if (plant == "host link") {
        QVERIFY(sandbox.mkpath(QStringLiteral("out/hosts")));
        QVERIFY(QFile::link(run.path(QStringLiteral("elsewhere")), run.path(QStringLiteral("out/hosts/u@10.0.0.1"))));
    }
    if (plant == "open host") {
        QVERIFY(sandbox.mkpath(QStringLiteral("out/hosts/u@10.0.0.1")));
        QVERIFY(setMode(run.path(QStringLiteral("out/hosts")), 0755) && setMode(run.path(QStringLiteral("out/hosts/u@10.0.0.1")), 0755));
    }
    run.writeFile(QStringLiteral("a.exe"), "#!/bin/sh\n");
    run.writeFile(QStringLiteral("pw"), "pw\n");
    QVERIFY(setMode(run.path(QStringLiteral("pw")), 0600));
    QCOMPARE(run.runScript(command + '\n', {QStringLiteral("--password-file"), run.path(QStringLiteral("pw"))}), status);
    QVERIFY2((run.out + run.err).contains(filled(told, run)), (run.out + run.err).constData());
    if (!neverMade.isEmpty())
        QVERIFY2(!QFileInfo::exists(run.path(neverMade)), qPrintable(neverMade));
    if (status != 0)
        return;
    QCOMPARE(modeOf(run.path(QStringLiteral("out/hosts"))) & 07777, mode_t(0700));
    QCOMPARE(modeOf(run.path(QStringLiteral("out/hosts/u@10.0.0.1"))) & 07777, mode_t(0700));
    QVERIFY(QFile::exists(run.path(QStringLiteral("out/hosts/u@10.0.0.1/Kestrid.trace"))));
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
