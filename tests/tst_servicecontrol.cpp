// Service control through the real agent, the real Varnholt.sh and real
// OpenSSH test hosts: install then removal leaves a host as it was, also
// with removals that run at once; service arguments reach the unit file
// literally; a user without sudo rights changes nothing; a removal with
// reboot schedules it and the stop confirms the shutdown on each kind of
// evidence, and not without one; the password is never on a command line
// or in a file. The hosts' shims record what the script asked of systemctl,
// shutdown and sudo.
#include "fakeparent.h"
#include "realscripts.h"
#include "secretwatch.h"
#include "testhosts.h"
#include "tracetexts.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QTest>

#include <algorithm>
#include <csignal>

#include <sys/file.h>

namespace {

enum Host { Lifecycle, Arguments, Privilege, Reboot, RebootNowGone, RebootLaterGone, HostCount };

// What happens to a target between its reboot run and the agent's stop.
enum Event { CloseMaster, CompleteReboot, CancelSchedule, HideBootId, Halt };

const QByteArray kService = "Svc";
const QByteArray kUnitPath = "/etc/systemd/system/Svc.service";
const QByteArray kServiceExe = "svc.sh";
const QByteArray kAddedFile = "svc.conf";
const QByteArray kPwnedFile = "/tmp/kestrid-pwned";
const QByteArray kRemove = "d RemoveService 0\n";
// What a host looks like where the service could leave a trace.
const QStringList kSnapshot = {QStringLiteral("find"), QStringLiteral("/opt"), QStringLiteral("/etc/systemd/system"),
                               QStringLiteral("/tmp"), QStringLiteral("-printf"), QStringLiteral("%p %y %m %u\n")};

QByteArray installLine(const TestHosts &hosts, int host, const QString &user, const QString &password,
                       const QByteArrayList &args = {}, const QByteArrayList &files = {})
{
    QByteArray line = "d InstallService tgt " + hosts.address(host).toUtf8() + ' ' + user.toUtf8() + ' '
        + password.toUtf8() + ' ' + kServiceExe + ' ' + kService + " start " + QByteArray::number(args.size());
    for (const QByteArray &arg : args)
        line += ' ' + arg;
    line += " 0";
    for (const QByteArray &file : files)
        line += ' ' + file;
    return line + '\n';
}

// The shims' record of host i: one line per call.
QByteArrayList record(const TestHosts &hosts, int host)
{
    QFile file(hosts.hostDir(host) + QStringLiteral("/record"));
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QByteArrayList lines = file.readAll().split('\n');
    lines.removeAll(QByteArray());
    return lines;
}

// The record's calls of systemctl and shutdown: what changed the host
// ("systemctl show" only asks).
QByteArrayList serviceCalls(const TestHosts &hosts, int host)
{
    QByteArrayList calls;
    for (const QByteArray &line : record(hosts, host)) {
        if ((line.startsWith("systemctl ") && !line.startsWith("systemctl show ")) || line.startsWith("shutdown "))
            calls << line;
    }
    return calls;
}

// Makes the host's systemctl shim take SECONDS over "start"; the file to
// remove to end that, or empty when it could not be written.
QString slowStart(const TestHosts &hosts, int host, const QByteArray &seconds)
{
    const QString slow = hosts.hostDir(host) + QStringLiteral("/systemctl-slow");
    QFile file(slow);
    return file.open(QIODevice::WriteOnly) && file.write(seconds + '\n') == seconds.size() + 1 ? slow : QString();
}

bool startAgent(FakeParent &parent)
{
    if (!PlaceRealScripts(parent))
        return false;
    parent.writeScript(QString::fromLatin1(kServiceExe), "exec sleep 1000\n");
    QFile conf(parent.path(QString::fromLatin1(kAddedFile)));
    if (!conf.open(QIODevice::WriteOnly) || conf.write("setting=1\n") < 0)
        return false;
    conf.close();
    return parent.start();
}

QByteArray unitText(const QByteArray &execStart)
{
    return "[Unit]\n"
           "Description=Svc (installed by the TARVO suite)\n"
           "After=network.target\n"
           "\n"
           "[Service]\n"
           "Type=simple\n"
           "WorkingDirectory=/opt/tarvo/Svc\n"
           "ExecStart="
        + execStart
        + "\n"
          "Restart=on-failure\n"
          "\n"
          "[Install]\n"
          "WantedBy=multi-user.target\n";
}

} // namespace

class ServiceControlTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void installThenRemove();
    void argumentsReachTheUnitLiterally();
    void passwordlessSudoGetsNoPassword();
    void skipFlagLeavesTheTargetAlone();
    void userWithoutSudoRightsChangesNothing();
    void targetWithoutSystemd();
    void sessionCutDuringTheRootProgram();
    void sessionsProcessKilled();
    void unitNotPlacedBySuiteLeftAlone();
    void generatedUnitOverTheSuitesOwnLeftAlone();
    void invalidServiceNameRefused();
    void rebootScheduledAndConfirmed();
    // The stop's verdict on each kind of evidence, and without one: the
    // host, the removal with reboot, what shutdown got, what happens to the
    // target before the stop, and whether the stop confirms.
    void shutdownEvidence_data();
    void shutdownEvidence();

private:
    // Installs the service on `host` as the login user with `args`; true
    // when the install answered 0.
    bool install(FakeParent &parent, int host, const QByteArrayList &args = {});
    // Installs, then removes with reboot: true when all three answered 0.
    bool installAndReboot(FakeParent &parent, int host, const QByteArray &removal);
    QByteArray snapshot(int host) { return hosts->run(host, kSnapshot); }
    // Everything a run may leave on the host, as one tar stream (the
    // fixture's own files, the users' passwords among them, left out).
    QByteArray hostFiles(int host)
    {
        return hosts->run(host, {QStringLiteral("tar"), QStringLiteral("-C"), QStringLiteral("/"),
                                 QStringLiteral("--exclude=") + hosts->dir().mid(1), QStringLiteral("-cf"),
                                 QStringLiteral("-"), QStringLiteral("tmp"), QStringLiteral("opt"), QStringLiteral("home"),
                                 QStringLiteral("etc/systemd/system")});
    }

    std::unique_ptr<TestHosts> hosts;
};

void ServiceControlTest::initTestCase()
{
    hosts = std::make_unique<TestHosts>(HostCount);
    if (!hosts->isRunning())
        QSKIP(qPrintable(hosts->errorText()));
    QVERIFY2(!hosts->loginPassword().contains(QLatin1Char(' ')), "the agent's request fields hold no blank");
}

void ServiceControlTest::cleanupTestCase()
{
    hosts.reset();
}

bool ServiceControlTest::install(FakeParent &parent, int host, const QByteArrayList &args)
{
    parent.send(installLine(*hosts, host, hosts->loginUser(), hosts->loginPassword(), args, {kAddedFile}));
    return parent.readLine(60000) == "d InstallService 0 \n";
}

bool ServiceControlTest::installAndReboot(FakeParent &parent, int host, const QByteArray &removal)
{
    if (!startAgent(parent) || !install(parent, host))
        return false;
    parent.send(removal);
    return parent.readLinesSorted(2) == QByteArrayList{"RebootServerFinished 0 \n", "d RemoveService 0 \n"};
}

void ServiceControlTest::installThenRemove()
{
    const int host = Lifecycle;
    const QByteArray before = snapshot(host);
    FakeParent parent;
    QVERIFY(startAgent(parent));
    SecretWatch watch(hosts->loginPassword().toUtf8(), parent.agent.processId());

    QVERIFY(install(parent, host, {"--port", "4711"}));
    QCOMPARE(hosts->run(host, {QStringLiteral("cat"), QString::fromLatin1(kUnitPath)}),
             unitText("\"/opt/tarvo/Svc/svc.sh\" \"--port\" \"4711\""));
    QCOMPARE(hosts->run(host, {QStringLiteral("cat"), QStringLiteral("/opt/tarvo/Svc/svc.conf")}),
             QByteArray("setting=1\n"));
    QCOMPARE(hosts->run(host, {QStringLiteral("cat"), QStringLiteral("/opt/tarvo/Svc/.manifest")}),
             kUnitPath + "\n/opt/tarvo/Svc/svc.conf\n/opt/tarvo/Svc/svc.sh\n");

    // Three identical removals at once: one removes, the others find it gone.
    parent.send(kRemove + kRemove + kRemove);
    QCOMPARE(parent.readLinesSorted(3), QByteArrayList(3, "d RemoveService 0 \n"));
    const QByteArrayList calls = {"systemctl daemon-reload", "systemctl enable Svc.service",
                                  "systemctl start Svc.service", "systemctl stop Svc.service",
                                  "systemctl disable Svc.service", "systemctl daemon-reload"};
    QCOMPARE(serviceCalls(*hosts, host), calls);
    QCOMPARE(snapshot(host), before);

    // Once more: nothing to do, nothing done.
    parent.send(kRemove);
    QCOMPARE(parent.readLine(60000), QByteArray("d RemoveService 0 \n"));
    QCOMPARE(serviceCalls(*hosts, host), calls);
    QCOMPARE(snapshot(host), before);
    QVERIFY(traceHas(parent, "Kestrid.sh stdout [Svc.service is not installed on " + hosts->address(host).toUtf8()
                                 + ": nothing to remove]"));

    const QStringList holders = watch.stop();
    QVERIFY(watch.rounds() > 0);
    QVERIFY2(holders.isEmpty(), qPrintable(holders.join(QLatin1Char('\n'))));
    QVERIFY(parent.stop());
    const QByteArray password = hosts->loginPassword().toUtf8();
    QCOMPARE(FilesHolding(parent.dir(), password), QStringList());
    const QByteArray files = hostFiles(host);
    QVERIFY(files.contains("opt/"));
    QVERIFY(!files.contains(password));
    QVERIFY(!record(*hosts, host).join('\n').contains(password));
}

void ServiceControlTest::argumentsReachTheUnitLiterally()
{
    const int host = Arguments;
    FakeParent parent;
    QVERIFY(startAgent(parent));
    const QByteArrayList args = {"it's", "\"quoted\"", "$(touch${IFS}" + kPwnedFile + ")",
                                 "`touch${IFS}" + kPwnedFile + "`", "*", ";", "a;touch${IFS}" + kPwnedFile,
                                 "%h", "$HOME", "back\\slash"};
    QVERIFY(install(parent, host, args));
    // systemd's own syntax: double quotes, backslash escapes, "%%" and "$$".
    QCOMPARE(hosts->run(host, {QStringLiteral("cat"), QString::fromLatin1(kUnitPath)}),
             unitText("\"/opt/tarvo/Svc/svc.sh\" \"it's\" \"\\\"quoted\\\"\" \"$$(touch$${IFS}/tmp/kestrid-pwned)\" "
                      "\"`touch$${IFS}/tmp/kestrid-pwned`\" \"*\" \";\" \"a;touch$${IFS}/tmp/kestrid-pwned\" "
                      "\"%%h\" \"$$HOME\" \"back\\\\slash\""));
    int exitCode = -1;
    hosts->run(host, {QStringLiteral("test"), QStringLiteral("-e"), QString::fromLatin1(kPwnedFile)}, &exitCode);
    QCOMPARE(exitCode, 1);
    QVERIFY(!QFile::exists(QString::fromLatin1(kPwnedFile)));
    parent.send(kRemove);
    QCOMPARE(parent.readLine(60000), QByteArray("d RemoveService 0 \n"));
    QVERIFY(parent.stop());
}

void ServiceControlTest::passwordlessSudoGetsNoPassword()
{
    const int host = Privilege;
    QFile(hosts->hostDir(host) + QStringLiteral("/sudo-nopasswd")).open(QIODevice::WriteOnly);
    FakeParent parent;
    QVERIFY(startAgent(parent));
    QVERIFY(install(parent, host));
    parent.send(kRemove);
    QCOMPARE(parent.readLine(60000), QByteArray("d RemoveService 0 \n"));
    QVERIFY(parent.stop());
    QFile::remove(hosts->hostDir(host) + QStringLiteral("/sudo-nopasswd"));
    const QByteArray sudo = "sudo " + hosts->loginUser().toUtf8() + " -n ";
    // The root program asks systemd what it has under the name before it places anything.
    // The install runs its root program from its staging directory with
    // one sudo; the removal checks sudo first.
    const QByteArrayList expected = {sudo + "/bin/sh",
                                     "systemctl show -p LoadState -p FragmentPath -p SourcePath -- Svc.service",
                                     "systemctl daemon-reload",
                                     "systemctl enable Svc.service", "systemctl start Svc.service",
                                     sudo + "true", sudo + "/bin/sh",
                                     "systemctl show -p FragmentPath --value -- Svc.service", "systemctl stop Svc.service",
                                     "systemctl disable Svc.service", "systemctl daemon-reload"};
    QCOMPARE(record(*hosts, host), expected);
    QFile::resize(hosts->hostDir(host) + QStringLiteral("/record"), 0);
}

void ServiceControlTest::skipFlagLeavesTheTargetAlone()
{
    const int host = Privilege;
    const QByteArray before = snapshot(host);
    FakeParent parent;
    QVERIFY(startAgent(parent));
    QByteArray line = installLine(*hosts, host, hosts->loginUser(), hosts->loginPassword());
    line.replace(" start 0 0", " start 0 1");
    parent.send(line);
    QCOMPARE(parent.readLine(60000), QByteArray("d InstallService 0 \n"));
    QVERIFY(record(*hosts, host).isEmpty());
    QCOMPARE(snapshot(host), before);
    QVERIFY(parent.stop());
}

void ServiceControlTest::userWithoutSudoRightsChangesNothing()
{
    const int host = Privilege;
    const QByteArray before = snapshot(host);
    FakeParent parent;
    QVERIFY(startAgent(parent));
    parent.send(installLine(*hosts, host, hosts->plainUser(), hosts->plainPassword(), {}, {kAddedFile}));
    QCOMPARE(parent.readLine(60000), QByteArray("d InstallService 10 \n"));
    QVERIFY(serviceCalls(*hosts, host).isEmpty());
    const QByteArray user = hosts->plainUser().toUtf8();
    QCOMPARE(record(*hosts, host), QByteArrayList({"sudo " + user + " -n /bin/sh", "sudo " + user + " -S /bin/sh"}));
    QCOMPARE(snapshot(host), before);
    QVERIFY(parent.stop());
}

void ServiceControlTest::targetWithoutSystemd()
{
    const int host = Privilege;
    hosts->run(host, {QStringLiteral("rmdir"), QStringLiteral("/run/systemd/system")});
    const QByteArray before = snapshot(host);
    FakeParent parent;
    QVERIFY(startAgent(parent));
    parent.send(installLine(*hosts, host, hosts->loginUser(), hosts->loginPassword()));
    QCOMPARE(parent.readLine(60000), QByteArray("d InstallService 11 \n"));
    // A removal says so too, rather than that the service was absent.
    parent.send("d RemoveService 0\n");
    QCOMPARE(parent.readLine(60000), QByteArray("d RemoveService 11 \n"));
    QVERIFY(serviceCalls(*hosts, host).isEmpty());
    QCOMPARE(snapshot(host), before);
    QVERIFY(parent.stop());
    hosts->run(host, {QStringLiteral("mkdir"), QStringLiteral("/run/systemd/system")});
}

// The install's one session cut short while its root program runs (the
// step's time runs out during a slow systemctl start): the run ends with
// the step's code and text, and the root program, whose output waits in
// the staging directory, still completes on the target: the files, the
// unit and the manifest whole, the staging directory gone. Nothing is
// left half-installed.
void ServiceControlTest::sessionCutDuringTheRootProgram()
{
    const int host = Privilege;
    const QString slow = slowStart(*hosts, host, "4");
    QVERIFY(!slow.isEmpty());
    FakeParent parent;
    parent.environment.insert(QStringLiteral("KESTRID_COMMAND_TIMEOUT"), QStringLiteral("2"));
    QVERIFY(startAgent(parent));
    parent.send(installLine(*hosts, host, hosts->loginUser(), hosts->loginPassword(), {}, {kAddedFile}));
    QCOMPARE(parent.readLine(60000), QByteArray("d InstallService 9 \n"));
    QVERIFY(traceHas(parent, "Kestrid.sh stderr [Varnholt.sh: a remote step on " + hosts->address(host).toUtf8()
                                 + " took longer than 2 s]"));
    const QStringList gone = {QStringLiteral("sh"), QStringLiteral("-c"),
                              QStringLiteral("grep -q 'systemctl start' %1/record && ! test -e /tmp/tarvo")
                                  .arg(hosts->hostDir(host))};
    int exitCode = -1;
    for (int i = 0; i < 100 && exitCode != 0; ++i) {
        QTest::qWait(100);
        hosts->run(host, gone, &exitCode);
    }
    QCOMPARE(exitCode, 0);
    QFile::remove(slow);
    QCOMPARE(hosts->run(host, {QStringLiteral("cat"), QStringLiteral("/opt/tarvo/Svc/.manifest")}),
             kUnitPath + "\n/opt/tarvo/Svc/svc.conf\n/opt/tarvo/Svc/svc.sh\n");
    QCOMPARE(hosts->run(host, {QStringLiteral("cat"), QString::fromLatin1(kUnitPath)}),
             unitText("\"/opt/tarvo/Svc/svc.sh\""));
    QCOMPARE(serviceCalls(*hosts, host), QByteArrayList({"systemctl daemon-reload", "systemctl enable Svc.service",
                                                         "systemctl start Svc.service"}));
    // The session held the target's lock to its end; the removal follows it.
    parent.send(kRemove);
    QCOMPARE(parent.readLine(60000), QByteArray("d RemoveService 0 \n"));
    QVERIFY(parent.stop());
    QFile::resize(hosts->hostDir(host) + QStringLiteral("/record"), 0);
}

// The session's own process on this machine (kestrid-discovery steps)
// killed while the root program runs: the run still ends, with a failure
// and its reason, and the agent goes on.
void ServiceControlTest::sessionsProcessKilled()
{
    const int host = Privilege;
    const QString slow = slowStart(*hosts, host, "3");
    QVERIFY(!slow.isEmpty());
    FakeParent parent;
    QVERIFY(startAgent(parent));
    parent.send(installLine(*hosts, host, hosts->loginUser(), hosts->loginPassword()));
    const auto stepsProcess = [] {
        for (const QString &pid : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            QFile command(QStringLiteral("/proc/") + pid + QStringLiteral("/cmdline"));
            if (command.open(QIODevice::ReadOnly) && command.readAll().contains(QByteArray("kestrid-discovery\0steps\0", 24)))
                return pid.toLongLong();
        }
        return 0LL;
    };
    const QByteArray calls = "systemctl daemon-reload";
    qint64 steps = 0;
    for (int i = 0; i < 300 && !(steps && serviceCalls(*hosts, host).contains(calls)); ++i) {
        QTest::qWait(50);
        steps = stepsProcess();
    }
    QVERIFY(steps > 0);
    QCOMPARE(::kill(static_cast<pid_t>(steps), SIGKILL), 0);
    const QByteArray reply = parent.readLine(60000);
    QVERIFY2(reply.startsWith("d InstallService ") && reply != "d InstallService 0 \n", reply.constData());
    QVERIFY(traceCount(parent, "Kestrid.sh stderr [Varnholt.sh: ") > 0);
    QFile::remove(slow);
    // The target's root program completes on its own; then the agent still serves.
    for (int i = 0; i < 200 && !serviceCalls(*hosts, host).contains("systemctl start Svc.service"); ++i)
        QTest::qWait(50);
    parent.send(kRemove);
    QCOMPARE(parent.readLine(60000), QByteArray("d RemoveService 0 \n"));
    QVERIFY(parent.stop());
}

void ServiceControlTest::unitNotPlacedBySuiteLeftAlone()
{
    const int host = Privilege;
    const QStringList unit = {QStringLiteral("cat"), QString::fromLatin1(kUnitPath)};
    hosts->run(host, {QStringLiteral("sh"), QStringLiteral("-c"),
                      QStringLiteral("echo '[Service]' > ") + QString::fromLatin1(kUnitPath)});
    const QByteArrayList callsBefore = serviceCalls(*hosts, host);
    FakeParent parent;
    QVERIFY(startAgent(parent));
    parent.send(installLine(*hosts, host, hosts->loginUser(), hosts->loginPassword()));
    QCOMPARE(parent.readLine(60000), QByteArray("d InstallService 7 \n"));
    parent.send(kRemove);
    QCOMPARE(parent.readLine(60000), QByteArray("d RemoveService 0 \n"));
    QVERIFY(parent.stop());
    QCOMPARE(hosts->run(host, unit), QByteArray("[Service]\n"));
    QCOMPARE(serviceCalls(*hosts, host), callsBefore);
    QVERIFY(traceHas(parent, "Kestrid.sh stdout [Svc.service on " + hosts->address(host).toUtf8()
                                 + " was not installed by this suite: left alone]"));
    hosts->run(host, {QStringLiteral("rm"), QString::fromLatin1(kUnitPath)});
}

// Once the suite's unit is installed, a generator's unit of the same name
// shadows it: stop, disable and the removal of the file would act on that
// one, so the removal touches nothing until it is gone.
void ServiceControlTest::generatedUnitOverTheSuitesOwnLeftAlone()
{
    const int host = Privilege;
    const QString loaded = hosts->hostDir(host) + QStringLiteral("/loaded-units");
    FakeParent parent;
    QVERIFY(startAgent(parent));
    QVERIFY(install(parent, host));
    const QStringList placed = {QStringLiteral("find"), QStringLiteral("/opt"), QStringLiteral("/etc/systemd/system"),
                                QStringLiteral("-printf"), QStringLiteral("%p %y %m %u\n")};
    const QByteArray installed = hosts->run(host, placed);
    QFile generated(loaded);
    QVERIFY(generated.open(QIODevice::WriteOnly));
    generated.write("Svc.service /run/systemd/generator/Svc.service\n");
    generated.close();
    const QByteArrayList callsBefore = serviceCalls(*hosts, host);
    parent.send(kRemove);
    QCOMPARE(parent.readLine(60000), QByteArray("d RemoveService 7 \n"));
    QCOMPARE(serviceCalls(*hosts, host), callsBefore);
    QCOMPARE(hosts->run(host, placed), installed);
    const QByteArrayList trace = TraceMessages(parent.trace());
    QVERIFY(std::any_of(trace.begin(), trace.end(), [](const QByteArray &line) {
        return line.contains("systemd has Svc.service from /run/systemd/generator/Svc.service, not placed by this "
                             "suite; nothing removed");
    }));
    QFile::remove(loaded);
    parent.send(kRemove);
    QCOMPARE(parent.readLine(60000), QByteArray("d RemoveService 0 \n"));
    QVERIFY(parent.stop());
    QFile::resize(hosts->hostDir(host) + QStringLiteral("/record"), 0);
}

void ServiceControlTest::invalidServiceNameRefused()
{
    const int host = Privilege;
    const QByteArray recorded = record(*hosts, host).join('\n');
    FakeParent parent;
    QVERIFY(startAgent(parent));
    QByteArray line = installLine(*hosts, host, hosts->loginUser(), hosts->loginPassword());
    line.replace(" Svc start ", " ../etc/x start ");
    parent.send(line);
    QCOMPARE(parent.readLine(60000), QByteArray("d InstallService 12 \n"));
    QCOMPARE(record(*hosts, host).join('\n'), recorded);
    QVERIFY(parent.stop());
}

void ServiceControlTest::rebootScheduledAndConfirmed()
{
    const int host = Reboot;
    FakeParent parent;
    QVERIFY(startAgent(parent));
    SecretWatch watch(hosts->loginPassword().toUtf8(), parent.agent.processId());
    // Three descriptions of the target: the removal request starts three
    // removal runs and, at once, the reboot run, which must act last. They
    // all find the target busy (its lock held here) for a while.
    for (int i = 0; i < 3; ++i)
        QVERIFY(install(parent, host));
    QFile lock(parent.path(QStringLiteral("state/locks/") + hosts->address(host) + QStringLiteral(".lock")));
    QVERIFY(lock.open(QIODevice::ReadWrite));
    QCOMPARE(flock(lock.handle(), LOCK_EX), 0);
    parent.send("d RemoveService 1 90 Going down\n");
    QTest::qWait(1000);
    lock.close();
    QByteArrayList answers;
    for (int i = 0; i < 4; ++i)
        answers << parent.readLine(60000);
    QCOMPARE(answers, QByteArrayList({"d RemoveService 0 \n", "d RemoveService 0 \n", "d RemoveService 0 \n",
                                      "RebootServerFinished 0 \n"}));
    const QByteArray target = hosts->address(host).toUtf8();
    QVERIFY(traceHas(parent, "Kestrid.sh stdout [waiting for 3 earlier run(s) against " + target
                                 + " to end before the reboot]"));
    // The message is one argument, the request's line end dropped.
    const QByteArrayList calls = serviceCalls(*hosts, host);
    QCOMPARE(calls.mid(calls.size() - 4),
             QByteArrayList({"systemctl stop Svc.service", "systemctl disable Svc.service", "systemctl daemon-reload",
                             "shutdown -r -- +2 Going\\ down"}));
    QVERIFY(parent.stop(60000));
    QVERIFY(traceHas(parent, "Shutdown of " + target + " confirmed"));
    QCOMPARE(traceCount(parent, "Waiting for "), 0);
    const QStringList holders = watch.stop();
    QVERIFY2(holders.isEmpty(), qPrintable(holders.join(QLatin1Char('\n'))));
    const QByteArray password = hosts->loginPassword().toUtf8();
    QCOMPARE(FilesHolding(parent.dir(), password), QStringList());
    const QByteArray files = hostFiles(host);
    QVERIFY(files.contains("opt/"));
    QVERIFY(!files.contains(password));
}

void ServiceControlTest::shutdownEvidence_data()
{
    QTest::addColumn<int>("host");
    QTest::addColumn<QByteArray>("removal");
    QTest::addColumn<QByteArray>("shutdownCall");
    QTest::addColumn<int>("event");
    QTest::addColumn<bool>("confirmed");
    // Without the agent's master, a new login meets pam_nologin, whose
    // refusal names the shutdown.
    QTest::newRow("the master closed: the refusal of a new login")
        << int(Reboot) << QByteArray("d RemoveService 1 60 soon\n") << QByteArray("shutdown -r -- +1 soon")
        << int(CloseMaster) << true;
    QTest::newRow("back with a new boot id, nothing scheduled")
        << int(Reboot) << QByteArray("d RemoveService 1 600 later\n") << QByteArray("shutdown -r -- +10 later")
        << int(CompleteReboot) << true;
    QTest::newRow("the schedule cancelled: no evidence")
        << int(Reboot) << QByteArray("d RemoveService 1 600 later\n") << QByteArray("shutdown -r -- +10 later")
        << int(CancelSchedule) << false;
    QTest::newRow("an unreadable boot id is no evidence")
        << int(Reboot) << QByteArray("d RemoveService 1 600 later\n") << QByteArray("shutdown -r -- +10 later")
        << int(HideBootId) << false;
    QTest::newRow("unreachable after a reboot now")
        << int(RebootNowGone) << QByteArray("d RemoveService 1 0 bye\n") << QByteArray("shutdown -r -- now bye")
        << int(Halt) << true;
    QTest::newRow("unreachable before the reboot is due")
        << int(RebootLaterGone) << QByteArray("d RemoveService 1 300 later\n") << QByteArray("shutdown -r -- +5 later")
        << int(Halt) << false;
}

void ServiceControlTest::shutdownEvidence()
{
    QFETCH(int, host);
    QFETCH(QByteArray, removal);
    QFETCH(QByteArray, shutdownCall);
    QFETCH(int, event);
    QFETCH(bool, confirmed);
    const QString dir = hosts->hostDir(host);
    hosts->run(host, {dir + QStringLiteral("/complete-reboot")});
    FakeParent parent;
    QVERIFY(installAndReboot(parent, host, removal));
    QCOMPARE(serviceCalls(*hosts, host).last(), shutdownCall);
    const QStringList cancel = {QStringLiteral("rm"), QStringLiteral("-f"),
                                QStringLiteral("/run/systemd/shutdown/scheduled"), QStringLiteral("/run/nologin")};
    switch (Event(event)) {
    case CloseMaster: {
        const QStringList sockets = MasterSockets(parent);
        QCOMPARE(sockets.size(), 1);
        QProcess ssh;
        ssh.start(QStringLiteral("ssh"), {QStringLiteral("-o"), QStringLiteral("ControlPath=") + sockets.first(),
                                          QStringLiteral("-O"), QStringLiteral("exit"), QStringLiteral("x")});
        QVERIFY(ssh.waitForFinished(10000));
        QTRY_VERIFY(!QFile::exists(sockets.first()));
        break;
    }
    case CompleteReboot:
        hosts->run(host, {dir + QStringLiteral("/complete-reboot")});
        break;
    case CancelSchedule:
        hosts->run(host, cancel);
        break;
    case HideBootId:
        hosts->run(host, cancel);
        // The login user can no longer read the boot id.
        hosts->run(host, {QStringLiteral("chmod"), QStringLiteral("000"), dir + QStringLiteral("/boot_id")});
        break;
    case Halt:
        // The target goes down: its sshd and every session end.
        QVERIFY(hosts->halt(host));
        break;
    }
    QVERIFY(parent.stop(60000));
    hosts->run(host, {QStringLiteral("chmod"), QStringLiteral("644"), dir + QStringLiteral("/boot_id")});
    const QByteArray target = hosts->address(host).toUtf8();
    if (confirmed) {
        QVERIFY(traceHas(parent, "Shutdown of " + target + " confirmed"));
        return;
    }
    QVERIFY(traceHas(parent, "Unconfirmed shutdown of " + target + ". The remote target may not be rebooted"));
    if (Event(event) == CancelSchedule) {
        QCOMPARE(traceCount(parent, "Waiting for " + target + " shutdown confirmation"), 10);
        // The checks went through the one master, which ends with the agent.
        QTRY_VERIFY_WITH_TIMEOUT(MasterSockets(parent).isEmpty(), 15000);
        QTRY_VERIFY_WITH_TIMEOUT(ConnectionProcesses(parent).isEmpty(), 15000);
    }
}

QTEST_GUILESS_MAIN(ServiceControlTest)
#include "tst_servicecontrol.moc"
