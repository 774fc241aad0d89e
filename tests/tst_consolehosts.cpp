// The console against real OpenSSH test hosts that answer at different
// speeds, through the real agent and scripts: a discovery of an inventory's
// hosts at once, whose replies come in another order than their lines went
// out and name no host, attributed to the right host all the same (by the
// runs' status records), each failure with its meaning and reason; the
// table at the end; the same as JSON; and the status records themselves.
// Installs and removals on several hosts, each reaching its own host.
#include "consolerun.h"
#include "processtable.h"
#include "testhosts.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QElapsedTimer>
#include <QProcess>
#include <QSet>
#include <QStandardPaths>
#include <QTest>

#include <functional>
#include <memory>
#include <unistd.h>

namespace {

// The test hosts and what each one is for.
enum Host { Slow, Fast, Down, Spare, Hostile, HostCount };

// A login shell that makes every login of its user take 1.5 s longer.
const QByteArray kSlowShell = "#!/bin/sh\nsleep 1.5\nexec /bin/sh \"$@\"\n";
constexpr double kSlowSeconds = 1.5;
// A login shell that paints: a title change (OSC ... BEL), C1 CSI and OSC
// as UTF-8, a byte that is not UTF-8, on its standard error; then it fails.
const QByteArray kPaintingShell =
    "#!/bin/sh\nprintf 'PWNED \\033]0;TITLE\\007 \\302\\2332J \\302\\2350;T\\302\\234 \\377\\n' >&2\nexit 1\n";

// Where `text` holds what a terminal would act on: a control character
// (but a line feed or a tab), DEL, a C1 control as UTF-8, or a byte
// that is not UTF-8; -1 when nowhere.
qsizetype rawControlAt(const QByteArray &text)
{
    for (qsizetype at = 0; at < text.size(); ++at) {
        const uchar byte = uchar(text.at(at));
        if ((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7f || byte == 0xff
            || (byte == 0xc2 && at + 1 < text.size() && uchar(text.at(at + 1)) >= 0x80 && uchar(text.at(at + 1)) <= 0x9f))
            return at;
    }
    return -1;
}

// Copies the scripts the build placed beside the agent into the console's
// working directory, with the settings that keep the runs to this test.
bool placeRealScripts(ConsoleRun &run)
{
    for (const QString &name : QStringLiteral(KESTRID_REMOTE_FILES).split(QLatin1Char(':'))) {
        QDir(run.dir()).mkpath(QFileInfo(name).path());
        if (!QFile::copy(QStringLiteral(KESTRID_SCRIPTS_DIR "/") + name, run.path(name)))
            return false;
    }
    QDir(run.dir()).mkpath(QStringLiteral("scripts-state"));
    QDir(run.dir()).mkpath(QStringLiteral("tmp"));
    run.environment.insert(QStringLiteral("KESTRID_STATE_DIR"), run.path(QStringLiteral("scripts-state")));
    run.environment.insert(QStringLiteral("TMPDIR"), run.path(QStringLiteral("tmp")));
    run.environment.insert(QStringLiteral("KESTRID_SSH_CONFIG"), QStringLiteral("/dev/null"));
    run.environment.insert(QStringLiteral("KESTRID_CONNECT_TIMEOUT"), QStringLiteral("5"));
    return true;
}

// The lines under each reply that name its run: login -> the line.
QMap<QByteArray, QByteArray> detailsByLogin(const QByteArray &out, QByteArrayList *order)
{
    QMap<QByteArray, QByteArray> details;
    const QByteArrayList lines = out.split('\n');
    for (qsizetype i = 0; i + 1 < lines.size(); ++i) {
        if (!lines.at(i).startsWith("<- ") || !lines.at(i + 1).startsWith("   "))
            continue;
        const QByteArray detail = lines.at(i + 1).trimmed();
        const QByteArray login = detail.left(detail.indexOf("  ")); // "this machine (...)" holds blanks
        QByteArray text = detail;
        if (i + 2 < lines.size() && lines.at(i + 2).startsWith("   reason: "))
            text += '\n' + lines.at(i + 2).trimmed();
        details.insert(login, text);
        *order << login;
    }
    return details;
}

} // namespace

class ConsoleHostsTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void inventoryDiscovery();
    void inventoryDiscoveryAsJson();
    void queuedRuns();
    void filterHoldsNoPassword();
    void installWithOwnKeys();
    void installThenRemoveEachHost();
    void filesStayWithTheirHost();
    void removalWithoutSystemd();
    void paintingTarget();
    void onlyWhereTheOperatorSaid();
    void namedRemovalInAFreshSession();
    void hostNotBackStopsTheNextBatch();
    void oneLoginPerHost();
    void rollingReboot();

private:
    // A console run in a fresh directory with the real scripts, the
    // inventory and the login password.
    std::unique_ptr<ConsoleRun> consoleRun();
    // The inventory of the service's hosts: the three that answer, and the
    // halted one; the service's files.
    void writeServiceInventory(ConsoleRun &run) const;
    // Whether host i still holds anything of the service.
    bool holdsService(Host host, const QByteArray &service) const;
    // What the shims of host i recorded, and its boot id.
    QByteArray record(Host host) const;
    QByteArray bootId(Host host) const;
    // The console on `commands`, `during` called every 100 ms while it
    // runs until it returns true; its exit status (-1: not ended in time).
    int runWhile(ConsoleRun &run, const QByteArray &commands, const QStringList &options,
                 const std::function<bool()> &during);
    // The recap's row of `login` in the last recap of `out`.
    static QByteArray lastRow(const QByteArray &out, const QByteArray &login);
    QByteArray login(Host host) const { return (hosts->loginUser() + QLatin1Char('@') + hosts->address(host)).toUtf8() + ":22"; }

    std::unique_ptr<TestHosts> hosts;
};

void ConsoleHostsTest::initTestCase()
{
    hosts = std::make_unique<TestHosts>(HostCount);
    QVERIFY2(hosts->isRunning(), qPrintable(hosts->errorText()));
    QFile shell(hosts->hostDir(Slow) + QStringLiteral("/fixture/slow-shell"));
    QVERIFY(shell.open(QIODevice::WriteOnly));
    shell.write(kSlowShell);
    shell.close();
    shell.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther);
    QVERIFY(hosts->setLoginShell(Slow, QStringLiteral("slow-shell")));
    QFile painting(hosts->hostDir(Hostile) + QStringLiteral("/fixture/painting-shell"));
    QVERIFY(painting.open(QIODevice::WriteOnly));
    painting.write(kPaintingShell);
    painting.close();
    painting.setPermissions(QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner | QFile::ReadOther | QFile::ExeOther);
    QVERIFY(hosts->setLoginShell(Hostile, QStringLiteral("painting-shell")));
    QVERIFY(hosts->halt(Down));
}

std::unique_ptr<ConsoleRun> ConsoleHostsTest::consoleRun()
{
    auto run = std::make_unique<ConsoleRun>();
    if (!placeRealScripts(*run))
        return nullptr;
    // The slow host first: its reply comes last.
    const QByteArray user = hosts->loginUser().toUtf8();
    run->writeFile(QStringLiteral("inventory.ini"),
                   "# test hosts\n[web]\nslow ansible_host=" + hosts->address(Slow).toUtf8() + " ansible_user=" + user
                       + "\nfast ansible_host=" + hosts->address(Fast).toUtf8() + " ansible_user=" + user
                       + " role=cache\n[down]\ngone ansible_host=" + hosts->address(Down).toUtf8()
                       + " ansible_user=" + user + '\n');
    run->writeFile(QStringLiteral("pw"), hosts->loginPassword().toUtf8() + '\n');
    QFile::setPermissions(run->path(QStringLiteral("pw")), QFile::ReadOwner | QFile::WriteOwner);
    return run;
}

void ConsoleHostsTest::inventoryDiscovery()
{
    std::unique_ptr<ConsoleRun> run = consoleRun();
    QVERIFY(run);
    const QStringList options = {QStringLiteral("-i"), QStringLiteral("inventory.ini"), QStringLiteral("--password-file"),
                                 QStringLiteral("pw"), QStringLiteral("--keep-going")};
    QCOMPARE(run->runScript("discover all\n", options), 4);
    QVERIFY2(run->err.contains("inventory.ini:4: ignored the variable role"), run->err.constData());

    // Three lines went out at once, each to its host's agent as it connected.
    QCOMPARE(run->out.count("-> d Kestrid "), 3);
    QByteArrayList order;
    const QMap<QByteArray, QByteArray> details = detailsByLogin(run->out, &order);
    QCOMPARE(details.size(), 3);
    // The slow host answers last, yet each reply went to its own host.
    QCOMPARE(order.last(), login(Slow));
    const QByteArray resultDir = run->outputDir().toUtf8();
    QCOMPARE(details.value(login(Slow)),
             login(Slow) + "  done; result " + resultDir + '/' + hosts->address(Slow).toUtf8() + ".xml");
    QCOMPARE(details.value(login(Fast)),
             login(Fast) + "  done; result " + resultDir + '/' + hosts->address(Fast).toUtf8() + ".xml");
    QCOMPARE(details.value(login(Down)),
             login(Down) + "  failed, 3: host unreachable\nreason: quilm0.sh: cannot reach " + hosts->address(Down).toUtf8()
                 + " over SSH: connect to host " + hosts->address(Down).toUtf8() + " port 22: Connection refused");
    QVERIFY(!run->out.contains("no status record"));

    // The table: one row per host, the facts of those that answered.
    const qsizetype table = run->out.indexOf("  name  host ");
    QVERIFY2(table > run->out.lastIndexOf("d Kestrid 0 "), run->out.constData());
    const QByteArray rows = run->out.mid(table);
    QVERIFY(rows.contains(QByteArray("  name  host ")));
    QVERIFY(rows.contains("\n  slow  " + login(Slow) + ' '));
    QVERIFY(rows.contains(QByteArray("code  what happened")));
    for (const Host host : {Slow, Fast}) {
        const qsizetype row = rows.indexOf(login(host));
        QVERIFY(row > 0);
        QVERIFY2(rows.mid(row, rows.indexOf('\n', row) - row).contains(", kernel "), rows.constData());
    }
    const qsizetype downRow = rows.indexOf(login(Down));
    QVERIFY(rows.mid(downRow, rows.indexOf('\n', downRow) - downRow).contains("  3 "));
    QVERIFY(rows.contains("host unreachable  "));
    // Every record was read and removed with the session's private directory.
    QVERIFY(QDir(run->path(QStringLiteral("scripts-state/run"))).entryList({QStringLiteral("console.*")}, QDir::Dirs).isEmpty());
}

void ConsoleHostsTest::inventoryDiscoveryAsJson()
{
    std::unique_ptr<ConsoleRun> run = consoleRun();
    QVERIFY(run);
    const QStringList options = {QStringLiteral("--inventory"), QStringLiteral("inventory.ini"), QStringLiteral("--json"),
                                 QStringLiteral("--password-file"), QStringLiteral("pw"), QStringLiteral("-k")};
    QCOMPARE(run->runScript("discover web gone\n", options), 4);
    QMap<QString, QJsonObject> byName;
    const QJsonArray replies = QJsonDocument::fromJson(run->out).object().value(QStringLiteral("replies")).toArray();
    for (const QJsonValue &reply : replies) {
        const QJsonObject object = reply.toObject();
        if (object.contains(QStringLiteral("name")))
            byName.insert(object.value(QStringLiteral("name")).toString(), object);
    }
    QCOMPARE(byName.keys(), QStringList({QStringLiteral("fast"), QStringLiteral("gone"), QStringLiteral("slow")}));
    // The slow host's reply is the one that waited for its slow login.
    QVERIFY(byName.value(QStringLiteral("slow")).value(QStringLiteral("seconds")).toDouble() >= kSlowSeconds);
    for (const char *name : {"slow", "fast"}) {
        const QJsonObject object = byName.value(QLatin1String(name));
        QCOMPARE(object.value(QStringLiteral("code")).toInt(), 0);
        QCOMPARE(object.value(QStringLiteral("facts")).toObject().value(QStringLiteral("os_type")).toString(),
                 QStringLiteral("Linux"));
        QVERIFY(object.value(QStringLiteral("facts")).toObject().value(QStringLiteral("memory_kib")).toDouble() > 0);
    }
    const QJsonObject gone = byName.value(QStringLiteral("gone"));
    QCOMPARE(gone.value(QStringLiteral("code")).toInt(), 3);
    QCOMPARE(gone.value(QStringLiteral("target")).toString(), QString::fromUtf8(login(Down)));
    QVERIFY(gone.value(QStringLiteral("meaning")).toString().startsWith(QStringLiteral("host unreachable")));
    QVERIFY(gone.value(QStringLiteral("reason")).toString().contains(QStringLiteral("cannot reach")));
}

void ConsoleHostsTest::queuedRuns()
{
    // With few open files each agent runs two scripts at a time; the
    // discoveries, each host's in its own agent, are attributed all the same.
    if (QStandardPaths::findExecutable(QStringLiteral("prlimit")).isEmpty())
        QSKIP("needs prlimit");
    std::unique_ptr<ConsoleRun> run = consoleRun();
    QVERIFY(run);
    run->writeFile(QStringLiteral("commands.txt"), "discover all localhost\n");
    QProcess console;
    console.setProcessEnvironment(run->environment);
    console.setWorkingDirectory(run->dir());
    console.start(QStringLiteral("prlimit"),
                  QStringList{QStringLiteral("--nofile=76:76"), QStringLiteral("--"), QStringLiteral(KESTRID_CONSOLE)}
                      + run->commonArguments()
                      + QStringList{QStringLiteral("-i"), QStringLiteral("inventory.ini"), QStringLiteral("--password-file"),
                                    QStringLiteral("pw"), QStringLiteral("-k"), QStringLiteral("-s"),
                                    QStringLiteral("commands.txt")});
    QVERIFY(console.waitForFinished(120000));
    QCOMPARE(console.exitCode(), 4);
    const QByteArray out = console.readAllStandardOutput();
    QFile trace(run->outputDir() + QStringLiteral("/Kestrid.trace"));
    QVERIFY(trace.open(QIODevice::ReadOnly));
    QVERIFY(trace.readAll().contains("Script runs at a time: 2"));
    QByteArrayList order;
    const QMap<QByteArray, QByteArray> details = detailsByLogin(out, &order);
    QCOMPARE(details.size(), 4);
    for (const Host host : {Slow, Fast})
        QVERIFY2(details.value(login(host)).startsWith(login(host) + "  done; result "), out.constData());
    QVERIFY(details.value(login(Down)).startsWith(login(Down) + "  failed, 3: host unreachable"));
    // The local machine, reached with no login.
    const QByteArray local = "this machine (localhost)";
    QVERIFY2(details.value(local).startsWith(local + "  done; result "), out.constData());
    QVERIFY(!out.contains("no status record"));
}

void ConsoleHostsTest::filterHoldsNoPassword()
{
    // What a discovery starts (the filter that keeps a run's last error
    // line, a fork of the script once it executed itself anew; sshpass and
    // ssh, children of the script or of its compiled half) must not hold
    // the password in its environment. (The script's first start, the
    // agent's child, holds it until it executes itself anew; its parent is
    // the agent.)
    std::unique_ptr<ConsoleRun> run = consoleRun();
    QVERIFY(run);
    run->writeFile(QStringLiteral("commands.txt"), "discover slow\n");
    QProcess console;
    console.setProcessEnvironment(run->environment);
    console.setWorkingDirectory(run->dir());
    console.start(QStringLiteral(KESTRID_CONSOLE),
                  run->commonArguments()
                      + QStringList{QStringLiteral("-i"), QStringLiteral("inventory.ini"), QStringLiteral("--password-file"),
                                    QStringLiteral("pw"), QStringLiteral("-s"), QStringLiteral("commands.txt")});
    const QByteArray password = hosts->loginPassword().toUtf8();
    const auto commandLine = [](qint64 pid) {
        QFile command(QStringLiteral("/proc/%1/cmdline").arg(pid));
        return command.open(QIODevice::ReadOnly) ? command.readAll() : QByteArray();
    };
    const auto runsDiscovery = [&commandLine](qint64 pid) { return commandLine(pid).contains("quilm0.sh"); };
    // The run's own processes: its forks, and the login the compiled half starts.
    const auto ofTheRun = [&commandLine](qint64 pid) {
        const QByteArray command = commandLine(pid);
        return command.contains("quilm0.sh") || command.startsWith("sshpass") || command.startsWith("ssh");
    };
    int forksSeen = 0;
    while (!console.waitForFinished(50)) {
        // This console's processes only: other tests run scripts beside it.
        const QList<ProcessStat> table = ProcessTable();
        QSet<qint64> ours = {console.processId()};
        for (bool grew = true; grew;) {
            grew = false;
            for (const ProcessStat &process : table) {
                if (!ours.contains(process.pid) && ours.contains(process.parent)) {
                    ours.insert(process.pid);
                    grew = true;
                }
            }
        }
        for (const ProcessStat &process : table) {
            if (!ours.contains(process.pid) || !runsDiscovery(process.parent) || !ofTheRun(process.pid))
                continue;
            QFile environment(QStringLiteral("/proc/%1/environ").arg(process.pid));
            if (!environment.open(QIODevice::ReadOnly))
                continue;
            const QByteArray block = environment.readAll();
            QVERIFY(!block.contains(password));
            QVERIFY(!block.contains("TARVO_PWD="));
            ++forksSeen;
        }
    }
    QCOMPARE(console.exitCode(), 0);
    QVERIFY(forksSeen > 0);
}

void ConsoleHostsTest::installWithOwnKeys()
{
    // An empty password means the agent user's own keys for an install too:
    // the login with the key succeeds, and only sudo, which wants a
    // password, refuses (a password tried for the login would be refused
    // as an authentication, 4).
    std::unique_ptr<ConsoleRun> run = consoleRun();
    QVERIFY(run);
    QProcess keygen;
    keygen.start(QStringLiteral("ssh-keygen"), {QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("ed25519"),
                                                QStringLiteral("-N"), QString(), QStringLiteral("-f"), run->path(QStringLiteral("key"))});
    QVERIFY(keygen.waitForFinished(10000) && keygen.exitCode() == 0);
    const QString user = hosts->loginUser();
    // The host sees its own directory, not this test's /tmp.
    const QString publicKey = hosts->hostDir(Fast) + QStringLiteral("/agent-key.pub");
    QFile::remove(publicKey);
    QVERIFY(QFile::copy(run->path(QStringLiteral("key.pub")), publicKey));
    int status = -1;
    hosts->run(Fast, {QStringLiteral("sh"), QStringLiteral("-c"),
                      QStringLiteral("d=$(getent passwd %1 | cut -d: -f6) && mkdir -p \"$d/.ssh\" && cp \"$0\" \"$d/.ssh/authorized_keys\" "
                                     "&& chown -R %1 \"$d/.ssh\" && chmod 700 \"$d/.ssh\"").arg(user),
                      publicKey}, &status);
    QCOMPARE(status, 0);
    run->writeFile(QStringLiteral("ssh_config"), "IdentityFile " + run->path(QStringLiteral("key")).toUtf8() + "\nIdentitiesOnly yes\n");
    run->environment.insert(QStringLiteral("KESTRID_SSH_CONFIG"), run->path(QStringLiteral("ssh_config")));
    run->writeScript(QStringLiteral("svc.exe"), "exec sleep 100\n");
    QCOMPARE(run->runScript("install fast " + user.toUtf8() + " svc.exe kestrid-keys start\n",
                            {QStringLiteral("-i"), QStringLiteral("inventory.ini")}),
             2);
    QVERIFY2(run->out.contains("<- ") && run->out.contains("d InstallService 10 \n   " + login(Fast) + "  failed, 10: privilege refused"),
             run->out.constData());
    QVERIFY(run->out.contains("   reason: privilege refused: sudo asks for a password and the run has none\n"));
}

void ConsoleHostsTest::writeServiceInventory(ConsoleRun &run) const
{
    const QByteArray user = hosts->loginUser().toUtf8();
    QByteArray text = "[svc]\n";
    const char *names[] = {"slow", "fast", "gone", "spare"};
    for (const Host host : {Slow, Fast, Spare, Down})
        text += QByteArray(names[host]) + " ansible_host=" + hosts->address(host).toUtf8() + " ansible_user=" + user + '\n';
    run.writeFile(QStringLiteral("svc.ini"), text);
    run.writeScript(QStringLiteral("svc.sh"), "exec sleep 100\n");
    run.writeFile(QStringLiteral("first.conf"), "port=4711\n");
    run.writeFile(QStringLiteral("second.conf"), "port=4712\n");
}

bool ConsoleHostsTest::holdsService(Host host, const QByteArray &service) const
{
    int status = -1;
    hosts->shell(host, QStringLiteral("test -e /etc/systemd/system/%1.service || test -e /opt/tarvo/%1")
                           .arg(QString::fromUtf8(service)), &status);
    return status == 0;
}

QByteArray ConsoleHostsTest::record(Host host) const
{
    QFile file(hosts->hostDir(host) + QStringLiteral("/record"));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray ConsoleHostsTest::bootId(Host host) const
{
    QFile file(hosts->hostDir(host) + QStringLiteral("/boot_id"));
    return file.open(QIODevice::ReadOnly) ? file.readAll().trimmed() : QByteArray();
}

int ConsoleHostsTest::runWhile(ConsoleRun &run, const QByteArray &commands, const QStringList &options,
                               const std::function<bool()> &during)
{
    run.writeFile(QStringLiteral("commands.txt"), commands);
    QProcess console;
    console.setProcessEnvironment(run.environment);
    console.setWorkingDirectory(run.dir());
    console.start(QStringLiteral(KESTRID_CONSOLE),
                  run.commonArguments() + options + QStringList{QStringLiteral("-s"), QStringLiteral("commands.txt")});
    console.closeWriteChannel();
    bool done = false;
    QElapsedTimer limit;
    limit.start();
    while (!console.waitForFinished(100) && limit.elapsed() < 180000)
        done = done || during();
    const bool ended = console.state() == QProcess::NotRunning;
    if (!ended) {
        console.kill();
        console.waitForFinished();
    }
    run.out = console.readAllStandardOutput();
    run.err = console.readAllStandardError();
    return ended && console.exitStatus() == QProcess::NormalExit ? console.exitCode() : -1;
}

QByteArray ConsoleHostsTest::lastRow(const QByteArray &out, const QByteArray &login)
{
    const QByteArray recap = out.mid(out.lastIndexOf("\n  name "));
    const qsizetype at = recap.indexOf(login + ' ');
    return at < 0 ? QByteArray() : recap.mid(at, recap.indexOf('\n', at) - at);
}

void ConsoleHostsTest::installThenRemoveEachHost()
{
    // The agent's one target record would send every removal to the host
    // described last: each host's removal runs in an agent of its own, so
    // each reaches its own host, and each recap row is that host's result.
    // The bare remove reaches only the hosts the install reached.
    std::unique_ptr<ConsoleRun> run = consoleRun();
    QVERIFY(run);
    writeServiceInventory(*run);
    for (const Host host : {Slow, Fast, Spare})
        QFile::resize(hosts->hostDir(host) + QStringLiteral("/record"), 0);
    const QByteArray user = hosts->loginUser().toUtf8();
    QCOMPARE(run->runScript("install svc " + user + " svc.sh EachSvc start --files first.conf --skip 0\nremove --yes\n",
                            {QStringLiteral("-i"), QStringLiteral("svc.ini"), QStringLiteral("--password-file"),
                             QStringLiteral("pw"), QStringLiteral("-k")}),
             4);
    // The confirmation names each installed host and its service.
    for (const Host host : {Slow, Fast, Spare})
        QVERIFY2(run->err.contains("  " + login(host) + ", service EachSvc\n"), run->err.constData());
    QVERIFY(!run->err.contains(login(Down) + ", service"));
    QVERIFY2(run->out.contains("  4 host(s): 3 changed, 0 unchanged, 1 failed\n"), run->out.constData());
    QVERIFY(run->out.contains("  3 host(s): 3 changed, 0 unchanged\n"));
    for (const Host host : {Slow, Fast, Spare}) {
        QVERIFY2(lastRow(run->out, login(host)).contains("  0     removed  "), run->out.constData());
        QVERIFY(!holdsService(host, "EachSvc"));
        // Its own removal ran there, once.
        QCOMPARE(record(host).count("systemctl stop EachSvc.service\n"), 1);
    }
    // The halted host: its own reason, the address and port tried, never done.
    const QByteArray install = run->out.left(run->out.indexOf("-> d RemoveService"));
    const QByteArray down = lastRow(install, login(Down));
    QVERIFY2(down.contains("  3     host unreachable  ") && down.contains("cannot reach " + hosts->address(Down).toUtf8())
                 && down.contains("port 22: Connection refused"),
             install.constData());
    QVERIFY(!run->out.contains(login(Down) + "  done"));
    QVERIFY(lastRow(run->out, login(Down)).isEmpty());
}

void ConsoleHostsTest::filesStayWithTheirHost()
{
    // The agent keeps every request's files for its life; one host's
    // files never reach another.
    std::unique_ptr<ConsoleRun> run = consoleRun();
    QVERIFY(run);
    writeServiceInventory(*run);
    const QByteArray user = hosts->loginUser().toUtf8();
    QCOMPARE(run->runScript("install slow " + user + " svc.sh FirstSvc start --files first.conf --skip 0\n"
                            "install fast " + user + " svc.sh SecondSvc start --files second.conf --skip 0\n",
                            {QStringLiteral("-i"), QStringLiteral("svc.ini"), QStringLiteral("--password-file"),
                             QStringLiteral("pw")}),
             0);
    const QStringList find = {QStringLiteral("find"), QStringLiteral("/opt/tarvo"), QStringLiteral("-name"),
                              QStringLiteral("*.conf")};
    QCOMPARE(hosts->run(Slow, find), QByteArray("/opt/tarvo/FirstSvc/first.conf\n"));
    QCOMPARE(hosts->run(Fast, find), QByteArray("/opt/tarvo/SecondSvc/second.conf\n"));
    for (const Host host : {Slow, Fast})
        hosts->shell(host, QStringLiteral("rm -rf /opt/tarvo /etc/systemd/system/FirstSvc.service "
                                          "/etc/systemd/system/SecondSvc.service"));
}

void ConsoleHostsTest::removalWithoutSystemd()
{
    // Where systemd does not run the install is refused, and the removal
    // says there is nothing to remove rather than that it was done.
    std::unique_ptr<ConsoleRun> run = consoleRun();
    QVERIFY(run);
    writeServiceInventory(*run);
    hosts->run(Spare, {QStringLiteral("rmdir"), QStringLiteral("/run/systemd/system")});
    const QByteArray user = hosts->loginUser().toUtf8();
    const int status = run->runScript("install spare " + user + " svc.sh NoSdSvc start\nremove NoSdSvc spare --yes\n",
                                      {QStringLiteral("-i"), QStringLiteral("svc.ini"), QStringLiteral("--password-file"),
                                       QStringLiteral("pw"), QStringLiteral("-k")});
    hosts->run(Spare, {QStringLiteral("mkdir"), QStringLiteral("/run/systemd/system")});
    QCOMPARE(status, 2);
    QVERIFY2(run->out.contains("   " + login(Spare) + "  failed, 11: the target does not run systemd"), run->out.constData());
    QVERIFY(run->out.contains("   " + login(Spare) + "  nothing to remove: the target does not run systemd\n"));
    QVERIFY(!run->out.contains(login(Spare) + "  done"));
    QVERIFY(lastRow(run->out, login(Spare)).contains("  11    target has no systemd  "));
    QVERIFY(run->out.contains("  1 host(s): 0 changed, 1 unchanged\n"));
    QVERIFY(!holdsService(Spare, "NoSdSvc"));
}

// A target whose login shell paints on its standard error, in the locale
// the scripts get when LANG is unset: whatever of it the scripts pass on
// reaches the operator's terminal escaped, under the reply, in the table
// and with -t.
void ConsoleHostsTest::paintingTarget()
{
    std::unique_ptr<ConsoleRun> run = consoleRun();
    QVERIFY(run);
    run->environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
    const QByteArray address = hosts->address(Hostile).toUtf8();
    QVERIFY(run->runScript("discover " + hosts->loginUser().toUtf8() + '@' + address + ' ' + hosts->loginUser().toUtf8() + '@'
                               + hosts->address(Down).toUtf8() + "\ntrace 200\n",
                           {QStringLiteral("--password-file"), QStringLiteral("pw"), QStringLiteral("-k"), QStringLiteral("-t")})
            != 0);
    const QByteArray both = run->out + run->err;
    const qsizetype raw = rawControlAt(both);
    QVERIFY2(raw < 0, both.mid(qMax<qsizetype>(0, raw - 60), 120).constData());
    QVERIFY2(both.contains("PWNED"), both.constData());
    QVERIFY(run->out.contains("   " + login(Hostile) + "  failed, "));
}

void ConsoleHostsTest::onlyWhereTheOperatorSaid()
{
    // Two hosts discovered, a third installed on, then a removal with a
    // reboot: only the installed host loses its service and reboots; the
    // console waits until it answers with a new boot id.
    std::unique_ptr<ConsoleRun> run = consoleRun();
    QVERIFY(run);
    writeServiceInventory(*run);
    for (const Host host : {Slow, Fast, Spare})
        QFile::resize(hosts->hostDir(host) + QStringLiteral("/record"), 0);
    const QByteArray before[] = {bootId(Slow), bootId(Fast), QByteArray(), bootId(Spare)};
    const QByteArray user = hosts->loginUser().toUtf8();
    bool rebootCompleted = false;
    QElapsedTimer ordered;
    const int status = runWhile(*run, "discover slow fast\ninstall spare " + user + " svc.sh OnlySvc start\nremove --reboot 0 --yes\n",
                                {QStringLiteral("-i"), QStringLiteral("svc.ini"), QStringLiteral("--password-file"), QStringLiteral("pw")},
                                [&] {
                                    // The host's reboot "completes" a while after it was ordered:
                                    // meanwhile it refuses logins, as a host going down does.
                                    if (!ordered.isValid() && record(Spare).contains("shutdown -r -- now\n"))
                                        ordered.start();
                                    if (!ordered.isValid() || ordered.elapsed() < 4000)
                                        return false;
                                    hosts->run(Spare, {hosts->hostDir(Spare) + QStringLiteral("/complete-reboot")});
                                    rebootCompleted = true;
                                    return true;
                                });
    QVERIFY(rebootCompleted);
    QVERIFY2(status == 0, run->out.constData());
    // The discovered hosts: no call of systemctl or shutdown, the same boot.
    for (const Host host : {Slow, Fast}) {
        QVERIFY2(!record(host).contains("systemctl") && !record(host).contains("shutdown"), record(host).constData());
        QCOMPARE(bootId(host), before[host]);
        QVERIFY(!run->err.contains(login(host) + ", service"));
    }
    // The installed host: removed once, rebooted once, back with a new boot id.
    QVERIFY(!holdsService(Spare, "OnlySvc"));
    QCOMPARE(record(Spare).count("systemctl stop OnlySvc.service\n"), 1);
    QCOMPARE(record(Spare).count("shutdown "), 1);
    QVERIFY(bootId(Spare) != before[Spare]);
    QVERIFY2(run->err.contains("then reboots each of these hosts whose removal succeeded, now, and waits up to 600 s"),
             run->err.constData());
    const QByteArray removal = run->out.mid(run->out.indexOf("-> d RemoveService"));
    QVERIFY2(removal.contains("   " + login(Spare) + "  shutdown confirmed by the agent's check; waiting up to "), removal.constData());
    QVERIFY(run->out.contains("   " + login(Spare) + "  back after "));
    QVERIFY(run->out.contains("  2 host(s): 0 changed, 2 unchanged\n"));   // the discovery
    const QByteArray row = lastRow(run->out, login(Spare));
    QVERIFY2(row.contains("  0     removed, rebooted and back after "), run->out.constData());
    QVERIFY(run->out.contains("  1 host(s): 1 changed, 0 unchanged\n"));
}

void ConsoleHostsTest::namedRemovalInAFreshSession()
{
    // A session that did not install still removes a named service from
    // exactly the hosts named; a second install says the service was
    // there already; a removal where it is gone says so, unchanged.
    std::unique_ptr<ConsoleRun> run = consoleRun();
    QVERIFY(run);
    writeServiceInventory(*run);
    const QStringList options = {QStringLiteral("-i"), QStringLiteral("svc.ini"), QStringLiteral("--password-file"),
                                 QStringLiteral("pw")};
    const QByteArray user = hosts->loginUser().toUtf8();
    QCOMPARE(run->runScript("install slow,fast " + user + " svc.sh NamedSvc start\ninstall fast " + user + " svc.sh NamedSvc start\n",
                            options),
             0);
    QVERIFY2(run->out.contains("  2 host(s): 2 changed, 0 unchanged\n"), run->out.constData());
    QVERIFY(lastRow(run->out, login(Fast)).contains("  0     already installed: placed again, systemctl start  "));
    // A skipped install and a unit the suite did not place change nothing.
    hosts->shell(Fast, QStringLiteral("printf '[Service]\\nExecStart=/bin/true\\n' >/etc/systemd/system/OtherSvc.service"));
    QCOMPARE(run->runScript("install slow " + user + " svc.sh NamedSvc start --skip 1\nremove OtherSvc fast --yes\n", options), 0);
    QVERIFY2(run->out.contains("  0     skipped (skip flag)  "), run->out.constData());
    QVERIFY(lastRow(run->out, login(Fast)).contains("  0     a unit the suite did not place: left alone  "));
    QCOMPARE(run->out.count("  1 host(s): 0 changed, 1 unchanged\n"), 2);
    QVERIFY(holdsService(Fast, "OtherSvc"));
    QVERIFY(!record(Fast).contains("OtherSvc"));
    hosts->shell(Fast, QStringLiteral("rm -f /etc/systemd/system/OtherSvc.service"));
    for (const Host host : {Slow, Fast})
        QFile::resize(hosts->hostDir(host) + QStringLiteral("/record"), 0);

    QCOMPARE(run->runScript("remove NamedSvc fast --yes\n", options), 0);
    const QByteArray address = hosts->address(Fast).toUtf8();
    QCOMPARE(run->exchange().mid(0, 4),
             QByteArrayList({"-> d RemoveService 0", "<- d GetHostInfo",
                             "-> d GetHostInfo " + address + ' ' + address + ' ' + user + " *** NamedSvc NamedSvc stop 0",
                             "<- d RemoveService 0 "}));
    QVERIFY(!holdsService(Fast, "NamedSvc"));
    QVERIFY(holdsService(Slow, "NamedSvc"));
    QVERIFY(record(Slow).isEmpty());
    QVERIFY(lastRow(run->out, login(Fast)).contains("  0     removed  "));
    QFile::resize(hosts->hostDir(Fast) + QStringLiteral("/record"), 0);

    // The same in the JSON output: each host's `changed`, the totals by host.
    QCOMPARE(run->runScript("remove NamedSvc slow,fast --yes\n", options + QStringList{QStringLiteral("--json")}), 0);
    QVERIFY(!holdsService(Slow, "NamedSvc"));
    QCOMPARE(record(Fast).count("systemctl stop"), 0);
    QJsonObject recap;
    for (const QJsonValue &reply : QJsonDocument::fromJson(run->out).object().value(QStringLiteral("replies")).toArray())
        if (reply.toObject().contains(QStringLiteral("recap")))
            recap = reply.toObject().value(QStringLiteral("recap")).toObject();
    QMap<QString, QJsonObject> byName;
    for (const QJsonValue &host : recap.value(QStringLiteral("hosts")).toArray())
        byName.insert(host.toObject().value(QStringLiteral("name")).toString(), host.toObject());
    QCOMPARE(byName.value(QStringLiteral("slow")).value(QStringLiteral("what")).toString(), QStringLiteral("removed"));
    QCOMPARE(byName.value(QStringLiteral("slow")).value(QStringLiteral("changed")), QJsonValue(true));
    QCOMPARE(byName.value(QStringLiteral("fast")).value(QStringLiteral("what")).toString(), QStringLiteral("was not installed"));
    QCOMPARE(byName.value(QStringLiteral("fast")).value(QStringLiteral("changed")), QJsonValue(false));
    const QJsonObject totals = recap.value(QStringLiteral("totals")).toObject();
    QCOMPARE(totals.value(QStringLiteral("hosts")).toInt(), 2);
    QCOMPARE(totals.value(QStringLiteral("changed")).toInt(), 1);
    QCOMPARE(totals.value(QStringLiteral("unchanged")).toInt(), 1);
}

void ConsoleHostsTest::hostNotBackStopsTheNextBatch()
{
    // With --serial the next batch waits until the one before is back; a
    // host that does not come back in time is reported so, and the next
    // batch is not started: its host keeps its service and is not rebooted.
    std::unique_ptr<ConsoleRun> run = consoleRun();
    QVERIFY(run);
    writeServiceInventory(*run);
    for (const Host host : {Fast, Spare})
        QFile::resize(hosts->hostDir(host) + QStringLiteral("/record"), 0);
    const QByteArray before = bootId(Fast);
    const QByteArray user = hosts->loginUser().toUtf8();
    const int status = run->runScript("install fast " + user + " svc.sh BatchSvc start\ninstall spare " + user
                                          + " svc.sh BatchSvc start\nremove --reboot 0 --yes\n",
                                      {QStringLiteral("-i"), QStringLiteral("svc.ini"), QStringLiteral("--password-file"),
                                       QStringLiteral("pw"), QStringLiteral("--serial"), QStringLiteral("1"),
                                       QStringLiteral("--reboot-timeout"), QStringLiteral("8")});
    const QByteArray fastRecord = record(Fast);
    const QByteArray after = bootId(Fast);
    // The host's reboot never completed; let it answer again.
    hosts->run(Fast, {hosts->hostDir(Fast) + QStringLiteral("/complete-reboot")});
    hosts->shell(Spare, QStringLiteral("rm -rf /opt/tarvo /etc/systemd/system/BatchSvc.service"));
    QCOMPARE(status, 2);   // a host failed
    QVERIFY(fastRecord.contains("shutdown -r -- now\n"));
    QCOMPARE(after, before);
    const QByteArray removal = run->out.mid(run->out.indexOf("-> d GetHostInfo"));
    QVERIFY2(run->out.contains("   " + login(Fast) + "  did not come back: no new boot id in the "), removal.constData());
    QVERIFY2(run->err.contains("1 host(s) not started: 1 failed, more than --max-fail 0 allows"), run->err.constData());
    QVERIFY(lastRow(run->out, login(Fast)).contains("removed, rebooted, did not come back"));
    QVERIFY(lastRow(run->out, login(Spare)).contains("  -     not started"));
    QVERIFY(run->out.contains("  2 host(s): 0 changed, 0 unchanged, 1 failed, 1 not started\n"));
    QVERIFY2(!record(Spare).contains("systemctl stop") && !record(Spare).contains("shutdown"), record(Spare).constData());
}

void ConsoleHostsTest::oneLoginPerHost()
{
    // A session keeps each host's agent: a discovery, an install, then a
    // named removal and a bare one, log in to each host once (sshd's own
    // count), and each host ends without the service.
    std::unique_ptr<ConsoleRun> run = consoleRun();
    QVERIFY(run);
    writeServiceInventory(*run);
    const int before[] = {hosts->logins(Slow), hosts->logins(Fast), hosts->logins(Down), hosts->logins(Spare)};
    const QByteArray user = hosts->loginUser().toUtf8();
    QCOMPARE(run->runScript("discover fast spare\ninstall fast,spare " + user + " svc.sh LoginSvc start\nremove LoginSvc fast --yes\nremove --yes\n",
                            {QStringLiteral("-i"), QStringLiteral("svc.ini"), QStringLiteral("--password-file"),
                             QStringLiteral("pw")}),
             0);
    for (const Host host : {Fast, Spare}) {
        QVERIFY(!holdsService(host, "LoginSvc"));
        QVERIFY2(hosts->logins(host) - before[host] == 1, run->out.constData());
    }
    QCOMPARE(hosts->logins(Slow), before[Slow]);
    // The kept agents were told the target at once: no question asked.
    QVERIFY(!run->out.contains("-> d RemoveService 0"));
    QCOMPARE(run->out.count("   " + login(Fast) + "  done: removed\n"), 1);
    QCOMPARE(run->out.count("   " + login(Spare) + "  done: removed\n"), 1);
    // Its further entries' runs find nothing left, and say so.
    QVERIFY(run->out.contains("   " + login(Fast) + "  again (the agent runs it once for each entry of its list): was not installed\n"));
}

void ConsoleHostsTest::rollingReboot()
{
    // --serial 1: the second host is removed from and rebooted only once
    // the first answered with its new boot id.
    std::unique_ptr<ConsoleRun> run = consoleRun();
    QVERIFY(run);
    writeServiceInventory(*run);
    for (const Host host : {Fast, Spare})
        QFile::resize(hosts->hostDir(host) + QStringLiteral("/record"), 0);
    const QByteArray before[] = {QByteArray(), bootId(Fast), QByteArray(), bootId(Spare)};
    const QByteArray user = hosts->loginUser().toUtf8();
    bool overlapped = false;
    QList<Host> completed;
    QMap<Host, QElapsedTimer> ordered;
    const int status = runWhile(*run, "install fast,spare " + user + " svc.sh RollSvc start\nremove RollSvc fast,spare --reboot 0 --yes\n",
                                {QStringLiteral("-i"), QStringLiteral("svc.ini"), QStringLiteral("--password-file"),
                                 QStringLiteral("pw"), QStringLiteral("--serial"), QStringLiteral("1")},
                                [&] {
                                    for (const Host host : {Fast, Spare}) {
                                        if (completed.contains(host) || !record(host).contains("shutdown -r -- now\n"))
                                            continue;
                                        // Down a while, long enough for a next batch that did not wait to begin.
                                        if (!ordered.contains(host))
                                            ordered[host].start();
                                        if (ordered[host].elapsed() < 3000)
                                            continue;
                                        // Was the other host still down?
                                        const Host other = host == Fast ? Spare : Fast;
                                        overlapped = overlapped
                                            || (!completed.contains(other) && record(other).contains("shutdown"));
                                        hosts->run(host, {hosts->hostDir(host) + QStringLiteral("/complete-reboot")});
                                        completed << host;
                                    }
                                    return completed.size() == 2;
                                });
    QVERIFY2(status == 0, run->out.constData());
    QCOMPARE(completed, QList<Host>({Fast, Spare}));
    QVERIFY(!overlapped);
    for (const Host host : {Fast, Spare}) {
        QVERIFY(!holdsService(host, "RollSvc"));
        QVERIFY(bootId(host) != before[host]);
        QVERIFY2(lastRow(run->out, login(host)).contains("removed, rebooted and back after "), run->out.constData());
    }
    QVERIFY(run->out.contains("  2 host(s): 2 changed, 0 unchanged\n"));
}

QTEST_GUILESS_MAIN(ConsoleHostsTest)
#include "tst_consolehosts.moc"
