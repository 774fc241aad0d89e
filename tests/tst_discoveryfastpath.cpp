// A later discovery through the agent's open master, as kestrid-discovery
// runs it (the session opened on the master's socket, no ssh started), each
// way it hands the run back to quilm0.sh's full path (which then starts ssh),
// each way it fails, and the checks both paths share: the parameters and the
// document, called as the full path calls them.
#include "fakeparent.h"
#include "processtable.h"
#include "realscripts.h"
#include "testhosts.h"

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTest>
#include <QThread>

#include <csignal>
#include <memory>
#include <poll.h>
#include <sys/file.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <thread>
#include <unistd.h>

namespace {

enum Host { Plain, Stalled, Windows, Flooding, HostCount };

QByteArray discoveryLine(const QString &address, const QString &user, const QString &password)
{
    return "d Kestrid target " + address.toUtf8() + ' ' + user.toUtf8() + ' ' + password.toUtf8() + '\n';
}

QByteArray reply(int exitCode)
{
    return "d Kestrid " + QByteArray::number(exitCode) + " \n";
}

const QByteArray goodDocument = "<host>\n     <os_type>Linux</os_type>\n     <os_name>Deb &amp; ian</os_name>\n</host>\n";

// The helper as the full path calls it, in DIR, with ENV added.
int helper(const QStringList &arguments, const QStringList &env, QByteArray *errors = nullptr)
{
    QProcess process;
    QProcessEnvironment environment;
    environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    for (const QString &entry : env)
        environment.insert(entry.section(QLatin1Char('='), 0, 0), entry.section(QLatin1Char('='), 1));
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(KESTRID_SCRIPTS_DIR "/kestrid-discovery"), arguments);
    if (!process.waitForFinished(10000))
        return -1;
    if (errors)
        *errors = process.readAllStandardError();
    return process.exitCode();
}

} // namespace

class DiscoveryFastPathTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void parameterChecks_data();
    void parameterChecks();
    void settingsChecks_data();
    void settingsChecks();
    void documentChecks_data();
    void documentChecks();
    void laterRunsOpenTheirSession();
    void firstRunLogsInAsTheScript();
    void handsBack_data();
    void handsBack();
    void unknownProtocolVersion();
    void missingKindMarker();
    void endlessDocument();
    void failures_data();
    void failures();
    void endedBySignal_data();
    void endedBySignal();
    void watchdogEndsWithItsRun();

private:
    // A fake parent with the real scripts, the ssh it starts counted
    // (ssh.log beside it), connected.
    std::unique_ptr<FakeParent> countingParent();
    int sshStarts(const FakeParent &parent) const;
    QByteArray discover(FakeParent &parent, Host host);
    // The agent's master process for the target (ssh -oControlMaster ... [mux]).
    qint64 masterPid(const FakeParent &parent) const;
    qint64 runPid(const FakeParent &parent) const;
    QString address(Host host) const { return hosts->address(host); }
    // Ends what a failure left on the stalled host: the lock's holder, the
    // FIFO's reader (which then runs to its end and frees the target's lock).
    void releaseStall();

    std::unique_ptr<TestHosts> hosts;
};

std::unique_ptr<FakeParent> DiscoveryFastPathTest::countingParent()
{
    auto parent = std::make_unique<FakeParent>();
    if (!PlaceRealScripts(*parent))
        return nullptr;
    QDir(parent->dir()).mkpath(QStringLiteral("bin"));
    parent->writeScript(QStringLiteral("bin/ssh"), "echo \"$*\" >>\"${0%/*}/../ssh.log\"\nexec /usr/bin/ssh \"$@\"\n");
    parent->environment.insert(QStringLiteral("PATH"), parent->path(QStringLiteral("bin")) + QStringLiteral(":/usr/bin:/bin"));
    QDir(parent->dir()).mkpath(QStringLiteral("status"));
    parent->environment.insert(QStringLiteral("KESTRID_STATUS_DIR"), parent->path(QStringLiteral("status")));
    if (!parent->start())
        return nullptr;
    return parent;
}

int DiscoveryFastPathTest::sshStarts(const FakeParent &parent) const
{
    // ssh -G (the port of a status record) asks nothing of a target.
    int count = 0;
    for (const QByteArray &line : parent.file(QStringLiteral("ssh.log")).split('\n'))
        count += !line.isEmpty() && !line.startsWith("-F /dev/null -G") && !line.contains(" -O ");
    return count;
}

QByteArray DiscoveryFastPathTest::discover(FakeParent &parent, Host host)
{
    parent.send(discoveryLine(address(host), hosts->loginUser(), hosts->loginPassword()));
    return parent.readLine(60000);
}

qint64 DiscoveryFastPathTest::masterPid(const FakeParent &parent) const
{
    for (const QString &process : ConnectionProcesses(parent)) {
        if (process.contains(QLatin1String("[mux]")))
            return process.section(QLatin1Char(' '), 0, 0).toLongLong();
    }
    return 0;
}

qint64 DiscoveryFastPathTest::runPid(const FakeParent &parent) const
{
    // The agent's child: the script, or the helper it became.
    const qint64 agent = parent.agent.processId();
    for (const ProcessStat &process : ProcessTable()) {
        if (process.parent == agent && process.state != 'Z')
            return process.pid;
    }
    return 0;
}

void DiscoveryFastPathTest::releaseStall()
{
    const QString lock = QStringLiteral("/home/") + hosts->loginUser() + QStringLiteral("/.tarvo.lock");
    hosts->run(Stalled, {QStringLiteral("sh"), QStringLiteral("-c"),
                         QStringLiteral("[ ! -f %1/holder ] || { kill $(cat %1/holder); rm -f %1/holder; }; "
                                        "[ ! -p %1/stall ] || { timeout 2 sh -c ': >%1/stall'; umount -l /proc/uptime; rm -f %1/stall; }; "
                                        "setpriv --reuid=%2 --regid=%2 --clear-groups flock -w 20 %3 true")
                             .arg(hosts->hostDir(Stalled), hosts->loginUser(), lock)});
}

void DiscoveryFastPathTest::initTestCase()
{
    hosts = std::make_unique<TestHosts>(HostCount);
    QVERIFY2(hosts->isRunning(), qPrintable(hosts->errorText()));
    QVERIFY(hosts->setLoginShell(Windows, QStringLiteral("windows-shell")));
    QVERIFY(hosts->setLoginShell(Flooding, QStringLiteral("flooding-shell")));
}

// The checks of the parameters, one place for both paths: each refusal's
// code and text.
void DiscoveryFastPathTest::parameterChecks_data()
{
    QTest::addColumn<QStringList>("env");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    const QStringList good = {QStringLiteral("TARVO_CMD=/tmp/tarvo/bremmit_a 5 /tmp/tarvo"), QStringLiteral("TARVO_RM_CMD=rm -f"),
                              QStringLiteral("TARVO_FILE1=bremmit_a"), QStringLiteral("TARVO_FILE2=/tmp/tarvo/bremmit_a"),
                              QStringLiteral("TARVO_FILE3=/tmp/tarvo/sorrelin.xml"), QStringLiteral("TARVO_FILE4=h.xml")};
    const auto with = [&good](const QString &entry) { return QStringList(good) << entry; };
    QTest::newRow("good") << good << 0 << QString();
    QTest::newRow("two words") << with(QStringLiteral("TARVO_CMD=/tmp/tarvo/bremmit_a 5")) << 2
                               << QStringLiteral("TARVO_CMD must be \"PROGRAM LIMIT OUTDIR\"");
    QTest::newRow("directory below /tmp") << with(QStringLiteral("TARVO_CMD=/tmp/a/b/bremmit_a 5 /tmp/a/b")) << 2
                                          << QStringLiteral("the output directory must be a directory directly in /tmp");
    QTest::newRow("another program") << with(QStringLiteral("TARVO_CMD=/bin/sh 5 /tmp/tarvo")) << 2
                                     << QStringLiteral("TARVO_CMD must run TARVO_FILE2");
    QTest::newRow("limit not whole") << with(QStringLiteral("TARVO_CMD=/tmp/tarvo/bremmit_a 05 /tmp/tarvo")) << 2
                                     << QStringLiteral("the time limit in TARVO_CMD must be whole seconds");
    QTest::newRow("file1 a path") << with(QStringLiteral("TARVO_FILE1=../x")) << 2
                                  << QStringLiteral("TARVO_FILE1 must be a plain file name");
    QTest::newRow("file3 elsewhere") << with(QStringLiteral("TARVO_FILE3=/tmp/tarvo/x.xml")) << 2
                                     << QStringLiteral("TARVO_FILE3 must be sorrelin.xml in the output directory");
    QTest::newRow("removal not rm") << with(QStringLiteral("TARVO_RM_CMD=shred -u")) << 2 << QStringLiteral("TARVO_RM_CMD must be rm");
    QTest::newRow("removal -r") << with(QStringLiteral("TARVO_RM_CMD=rm -rf")) << 2 << QStringLiteral("TARVO_RM_CMD may only add -f");
    QTest::newRow("result hidden") << with(QStringLiteral("TARVO_FILE4=.h.xml")) << 2
                                   << QStringLiteral("TARVO_FILE4 must be a plain file name not beginning with \".\"");
    QTest::newRow("result with C1") << with(QStringLiteral("TARVO_FILE4=h\u009b.xml")) << 2
                                    << QStringLiteral("TARVO_FILE4 must be a plain file name not beginning with \".\"");
    QTest::newRow("result not xml") << with(QStringLiteral("TARVO_FILE4=h.txt")) << 2 << QStringLiteral("TARVO_FILE4 must end with .xml");
    QTest::newRow("no result directory") << with(QStringLiteral("KESTRID_RESULT_DIR=/nonexistent/x")) << 2
                                         << QStringLiteral("the result directory /nonexistent/x does not exist");
}

void DiscoveryFastPathTest::parameterChecks()
{
    QFETCH(QStringList, env);
    QFETCH(int, code);
    QFETCH(QString, text);
    QTemporaryDir dir;
    if (!env.join(QLatin1Char('\n')).contains(QLatin1String("KESTRID_RESULT_DIR")))
        env << QStringLiteral("KESTRID_RESULT_DIR=") + dir.path();
    QByteArray errors;
    QCOMPARE(helper({QStringLiteral("check"), QStringLiteral("quilm0.sh")}, env, &errors), code);
    if (code != 0)
        QCOMPARE(errors, "quilm0.sh: " + text.toUtf8() + '\n');
}

// The transport's names and settings, checked for both scripts (their
// transport_begin reads them from here): refused with their code and text,
// else handed over a line each.
void DiscoveryFastPathTest::settingsChecks_data()
{
    QTest::addColumn<QStringList>("env");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    const QStringList good = {QStringLiteral("TARVO_HOST=web1.example"), QStringLiteral("TARVO_USER=admin"),
                              QStringLiteral("HOME=/home/admin")};
    const auto with = [&good](const QString &entry) {
        QStringList env = good;
        env.removeIf([&entry](const QString &e) { return e.section(QLatin1Char('='), 0, 0) == entry.section(QLatin1Char('='), 0, 0); });
        return env << entry;
    };
    QTest::newRow("defaults") << good << 0
                              << QStringLiteral("10\n120\n900\n/home/admin/.local/state/tarvo\n/home/admin/.local/state/tarvo/known_hosts\n"
                                                "accept-new\nINFO\nyes\n\n");
    QTest::newRow("all given")
        << (QStringList(good) << QStringLiteral("KESTRID_CONNECT_TIMEOUT=86400") << QStringLiteral("KESTRID_COMMAND_TIMEOUT=1")
                              << QStringLiteral("KESTRID_LOCK_WAIT=30") << QStringLiteral("KESTRID_STATE_DIR=/s")
                              << QStringLiteral("KESTRID_KNOWN_HOSTS=/k") << QStringLiteral("KESTRID_READ_KNOWN_HOSTS=/a ~/b")
                              << QStringLiteral("KESTRID_STRICT_HOST_KEYS=yes") << QStringLiteral("KESTRID_SSH_LOG_LEVEL=DEBUG1")
                              << QStringLiteral("KESTRID_CONNECTION_IDLE=15"))
        << 0 << QStringLiteral("86400\n1\n30\n/s\n/k\nyes\nDEBUG1\n15m\n/a ~/b\n");
    QTest::newRow("host an option") << with(QStringLiteral("TARVO_HOST=-oProxyCommand=x")) << 2
                                    << QStringLiteral("refused host name beginning with \"-\"");
    QTest::newRow("host with a blank") << with(QStringLiteral("TARVO_HOST=a b")) << 2
                                       << QStringLiteral("refused host name holding blanks or control characters");
    QTest::newRow("host with a $") << with(QStringLiteral("TARVO_HOST=$(x)")) << 2
                                   << QStringLiteral("refused host name: only letters, digits and . _ : % - are allowed");
    QTest::newRow("no host") << with(QStringLiteral("TARVO_HOST=")) << 2 << QStringLiteral("no target host given (TARVO_HOST)");
    QTest::newRow("user with a ;") << with(QStringLiteral("TARVO_USER=a;b")) << 2
                                   << QStringLiteral("refused user name: only letters, digits and . _ @ - are allowed");
    for (const char *value : {"0", "86401", "010", "1.5"})
        QTest::newRow(qPrintable(QStringLiteral("connect timeout ") + QLatin1String(value)))
            << with(QStringLiteral("KESTRID_CONNECT_TIMEOUT=") + QLatin1String(value)) << 2
            << QStringLiteral("KESTRID_CONNECT_TIMEOUT must be whole seconds between 1 and 86400");
    QTest::newRow("lock wait") << with(QStringLiteral("KESTRID_LOCK_WAIT=x")) << 2
                               << QStringLiteral("KESTRID_LOCK_WAIT must be whole seconds between 1 and 86400");
    QTest::newRow("no state directory") << with(QStringLiteral("HOME=")) << 2
                                        << QStringLiteral("no state directory: set KESTRID_STATE_DIR or HOME");
    QTest::newRow("a state directory with a line end") << with(QStringLiteral("KESTRID_STATE_DIR=/s\nx")) << 2
                                                       << QStringLiteral("refused the state directory: its name holds a line end");
    QTest::newRow("a relative known-hosts file") << with(QStringLiteral("KESTRID_READ_KNOWN_HOSTS=/a known")) << 2
                                                 << QStringLiteral("KESTRID_READ_KNOWN_HOSTS: known is not an absolute path");
    QTest::newRow("a known-hosts file with %") << with(QStringLiteral("KESTRID_READ_KNOWN_HOSTS=/a%h")) << 2
                                               << QStringLiteral("KESTRID_READ_KNOWN_HOSTS: refused a file name holding quotes, % or control characters");
    QTest::newRow("strict maybe") << with(QStringLiteral("KESTRID_STRICT_HOST_KEYS=maybe")) << 2
                                  << QStringLiteral("KESTRID_STRICT_HOST_KEYS must be yes or no");
    QTest::newRow("log level") << with(QStringLiteral("KESTRID_SSH_LOG_LEVEL=DEBUG3")) << 2
                               << QStringLiteral("KESTRID_SSH_LOG_LEVEL must be INFO or DEBUG1");
    QTest::newRow("idle 0 minutes") << with(QStringLiteral("KESTRID_CONNECTION_IDLE=0")) << 2
                                    << QStringLiteral("KESTRID_CONNECTION_IDLE must be \"agent\" or whole minutes (1 to 9999)");
}

void DiscoveryFastPathTest::settingsChecks()
{
    QFETCH(QStringList, env);
    QFETCH(int, code);
    QFETCH(QString, text);
    QProcess process;
    QProcessEnvironment environment;
    for (const QString &entry : env)
        environment.insert(entry.section(QLatin1Char('='), 0, 0), entry.section(QLatin1Char('='), 1));
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral(KESTRID_SCRIPTS_DIR "/kestrid-discovery"), {QStringLiteral("settings"), QStringLiteral("Varnholt.sh")});
    QVERIFY(process.waitForFinished(10000));
    QCOMPARE(process.exitCode(), code);
    if (code == 0)
        QCOMPARE(QString::fromUtf8(process.readAllStandardOutput()), text);
    else
        QCOMPARE(QString::fromUtf8(process.readAllStandardError()), QStringLiteral("Varnholt.sh: ") + text + QLatin1Char('\n'));
}

// The document check: what bremmit_a writes is installed, anything else is
// refused (8) and leaves the earlier result as it was.
void DiscoveryFastPathTest::documentChecks_data()
{
    QTest::addColumn<QByteArray>("document");
    QTest::addColumn<QString>("text");
    const QString bad = QStringLiteral("the document from h is not well-formed; not installed");
    QTest::newRow("good") << goodDocument << QString();
    QTest::newRow("empty") << QByteArray() << QStringLiteral("no document came back from h");
    QTest::newRow("a NUL") << QByteArray("<host>\n     <os_type>Li\0nux</os_type>\n</host>\n", 43) << bad;
    QTest::newRow("invalid UTF-8") << QByteArray("<host>\n     <os_type>Li\xc3nux</os_type>\n</host>\n") << bad;
    QTest::newRow("an overlong form") << QByteArray("<host>\n     <os_type>\xc0\xbc</os_type>\n</host>\n") << bad;
    QTest::newRow("C1 CSI in a value") << QByteArray("<host>\n     <os_type>\xc2\x9b" "31m</os_type>\n</host>\n") << bad;
    QTest::newRow("ESC in a value") << QByteArray("<host>\n     <os_type>\x1b]0;x</os_type>\n</host>\n") << bad;
    QTest::newRow("text after </host>") << goodDocument + "more\n" << bad;
    QTest::newRow("an empty line after </host>") << goodDocument + "\n" << bad;
    QTest::newRow("no last line end") << goodDocument.chopped(1) << bad;
    QTest::newRow("an unknown element") << QByteArray("<host>\n     <owner>x</owner>\n</host>\n") << bad;
    QTest::newRow("a fact twice") << QByteArray("<host>\n     <os_type>a</os_type>\n     <os_type>b</os_type>\n</host>\n") << bad;
    QTest::newRow("markup in a value") << QByteArray("<host>\n     <os_type>a<b/></os_type>\n</host>\n") << bad;
    QTest::newRow("an unknown entity") << QByteArray("<host>\n     <os_type>&#27;</os_type>\n</host>\n") << bad;
    QByteArray endless = "<host>\n";
    while (endless.size() <= 70000)
        endless += "     <os_type>Linux</os_type>\n";
    QTest::newRow("too large") << endless + "</host>\n"
                               << QStringLiteral("document too large: more than 65536 bytes came back from h; not installed");
}

void DiscoveryFastPathTest::documentChecks()
{
    QFETCH(QByteArray, document);
    QFETCH(QString, text);
    QTemporaryDir dir;
    const QString temporary = dir.filePath(QStringLiteral(".h.xml.1")), result = dir.filePath(QStringLiteral("h.xml"));
    QFile earlier(result);
    QVERIFY(earlier.open(QIODevice::WriteOnly));
    earlier.write("earlier");
    earlier.close();
    QFile file(temporary);
    QVERIFY(file.open(QIODevice::WriteOnly));
    file.write(document);
    file.close();
    QByteArray errors;
    const int code = helper({QStringLiteral("install"), QStringLiteral("quilm0.sh"), QStringLiteral("h"), temporary, result}, {}, &errors);
    QFile installed(result);
    QVERIFY(installed.open(QIODevice::ReadOnly));
    if (text.isEmpty()) {
        QCOMPARE(code, 0);
        QCOMPARE(installed.readAll(), document);
    } else {
        QCOMPARE(code, 8);
        QCOMPARE(errors, "quilm0.sh: " + text.toUtf8() + '\n');
        QCOMPARE(installed.readAll(), QByteArray("earlier"));
    }
}

// The first run logs in (ssh, which opens the master); the later ones open
// their session on the master's socket and start no ssh, with the same
// result, output and status record.
void DiscoveryFastPathTest::laterRunsOpenTheirSession()
{
    auto parent = countingParent();
    QVERIFY(parent);
    QCOMPARE(discover(*parent, Plain), reply(0));
    QCOMPARE(sshStarts(*parent), 1);
    const QByteArray first = parent->file(address(Plain) + QStringLiteral(".xml"));
    QVERIFY(first.contains("<os_type>Linux</os_type>"));
    for (int run = 0; run < 3; ++run)
        QCOMPARE(discover(*parent, Plain), reply(0));
    QCOMPARE(sshStarts(*parent), 1);
    const QByteArray later = parent->file(address(Plain) + QStringLiteral(".xml"));
    // Only the uptime may differ.
    QCOMPARE(later.left(later.indexOf("<uptime")), first.left(first.indexOf("<uptime")));
    QVERIFY(parent->trace().count("quilm0.sh: " + address(Plain).toUtf8() + " discovered into ") >= 4);
    const QStringList records = QDir(parent->path(QStringLiteral("status"))).entryList({QStringLiteral("*.status")}, QDir::Files, QDir::Name);
    QCOMPARE(records.size(), 4);
    const QByteArray expected = "target=" + hosts->loginUser().toUtf8() + '@' + address(Plain).toUtf8() + ":22\nstep=discovery\ncode=0\nreason=\nended=";
    for (const QString &record : records)
        QVERIFY2(parent->file(QStringLiteral("status/") + record).startsWith(expected), qPrintable(record));
    // Nothing of the runs stays on the target but the lock file.
    QCOMPARE(hosts->shell(Plain, QStringLiteral("ls -A /home/") + hosts->loginUser()).trimmed(), QByteArray(".tarvo.lock"));
    QVERIFY(!hosts->shell(Plain, QStringLiteral("ls -A /tmp")).contains("tarvo"));
    QVERIFY(parent->stop());
}

// The first run's login, which the helper starts, is the script's own:
// ssh with the same arguments, down to their order (the agent's directory
// in the socket's path aside), as when the script's full path logs in.
void DiscoveryFastPathTest::firstRunLogsInAsTheScript()
{
    QByteArrayList logins;
    for (const bool fullPath : {false, true}) {
        auto parent = std::make_unique<FakeParent>();
        QVERIFY(PlaceRealScripts(*parent));
        QDir(parent->dir()).mkpath(QStringLiteral("bin"));
        parent->writeScript(QStringLiteral("bin/ssh"), "echo \"$*\" >>\"${0%/*}/../ssh.log\"\nexec /usr/bin/ssh \"$@\"\n");
        parent->environment.insert(QStringLiteral("PATH"), parent->path(QStringLiteral("bin")) + QStringLiteral(":/usr/bin:/bin"));
        if (fullPath)
            parent->environment.insert(QStringLiteral("KESTRID_FULL_PATH"), QStringLiteral("1"));
        QVERIFY(parent->start());
        QCOMPARE(discover(*parent, Plain), reply(0));
        const QStringList sockets = MasterSockets(*parent);
        QCOMPARE(sockets.size(), 1);
        QByteArray login = parent->file(QStringLiteral("ssh.log")).split('\n').first();
        login.replace(QFile::encodeName(sockets.first()), "SOCKET");
        login.replace(QFile::encodeName(parent->dir()), "DIR");
        logins << login;
        QVERIFY(parent->stop());
    }
    QVERIFY(logins.first().contains("-o ControlPath=SOCKET -o ControlMaster=auto"));
    QCOMPARE(logins.first(), logins.last());
}

// Whatever the helper does not take goes to the full path (which starts
// ssh) and still gives the run's result.
void DiscoveryFastPathTest::handsBack_data()
{
    QTest::addColumn<QString>("how");
    QTest::newRow("no master (its socket removed)") << QStringLiteral("removed");
    QTest::newRow("a dead master (a stale socket)") << QStringLiteral("killed");
    QTest::newRow("a setting it does not take") << QStringLiteral("setting");
}

void DiscoveryFastPathTest::handsBack()
{
    QFETCH(QString, how);
    auto parent = countingParent();
    QVERIFY(parent);
    QCOMPARE(discover(*parent, Plain), reply(0));
    const QStringList sockets = MasterSockets(*parent);
    QCOMPARE(sockets.size(), 1);
    if (how == QLatin1String("removed")) {
        QVERIFY(QFile::remove(sockets.first()));
    } else if (how == QLatin1String("killed")) {
        const qint64 pid = masterPid(*parent);
        QVERIFY(pid > 0);
        QCOMPARE(::kill(pid_t(pid), SIGKILL), 0);
        QTRY_VERIFY(!QFile::exists(QStringLiteral("/proc/%1/cmdline").arg(pid)) ||
                    QFile(QStringLiteral("/proc/%1/cmdline").arg(pid)).size() == 0);
        QVERIFY(QFile::exists(sockets.first()));
    } else {
        // A result directory the helper finds only through HOME: the
        // setting is taken by the full path alone (here through an agent
        // restarted with it).
        QVERIFY(parent->stop());
        parent->environment.insert(QStringLiteral("KESTRID_STRICT_HOST_KEYS"), QStringLiteral("maybe"));
        QVERIFY(parent->start());
        parent->send(discoveryLine(address(Plain), hosts->loginUser(), hosts->loginPassword()));
        QCOMPARE(parent->readLine(60000), reply(2));
        QVERIFY(parent->trace().contains("quilm0.sh: KESTRID_STRICT_HOST_KEYS must be yes or no"));
        QVERIFY(parent->stop());
        return;
    }
    const int before = sshStarts(*parent);
    QCOMPARE(discover(*parent, Plain), reply(0));
    QVERIFY(sshStarts(*parent) > before);
    // A new master stands, and the next run takes it again.
    const int after = sshStarts(*parent);
    QCOMPARE(discover(*parent, Plain), reply(0));
    QCOMPARE(sshStarts(*parent), after);
    QVERIFY(parent->stop());
}

// A master that speaks another protocol version is left alone: no session
// is asked of it, the full path runs.
void DiscoveryFastPathTest::unknownProtocolVersion()
{
    auto parent = countingParent();
    QVERIFY(parent);
    QCOMPARE(discover(*parent, Plain), reply(0));
    const QStringList sockets = MasterSockets(*parent);
    QCOMPARE(sockets.size(), 1);
    // The real master stays, its socket moved aside; a fake one answers in its place.
    const QString aside = sockets.first() + QStringLiteral(".aside");
    QVERIFY(QFile::rename(sockets.first(), aside));
    const int listener = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_un where{};
    where.sun_family = AF_UNIX;
    qstrncpy(where.sun_path, QFile::encodeName(sockets.first()).constData(), sizeof where.sun_path);
    QVERIFY(::bind(listener, reinterpret_cast<sockaddr *>(&where), sizeof where) == 0 && ::listen(listener, 4) == 0);
    QByteArray asked;
    // Each client gets a hello of version 5, and what it sends is kept for two seconds.
    std::thread fake([listener, &asked] {
        int client;
        while ((client = ::accept(listener, nullptr, nullptr)) >= 0) {
            ::write(client, "\0\0\0\x08\0\0\0\x01\0\0\0\x05", 12);
            char buffer[4096];
            pollfd ready{client, POLLIN, 0};
            ssize_t n;
            while (::poll(&ready, 1, 2000) > 0 && (n = ::read(client, buffer, sizeof buffer)) > 0)
                asked.append(buffer, int(n));
            ::close(client);
        }
    });
    const int before = sshStarts(*parent);
    parent->send(discoveryLine(address(Plain), hosts->loginUser(), hosts->loginPassword()));
    const QByteArray answer = parent->readLine(60000);
    QVERIFY(!answer.isEmpty());
    QVERIFY(sshStarts(*parent) > before);
    // At most its hello came; no request for a session (0x10000002).
    QVERIFY(!asked.contains(QByteArray("\x10\0\0\x02", 4)));
    ::shutdown(listener, SHUT_RDWR);
    fake.join();
    ::close(listener);
    QFile::remove(sockets.first());
    QVERIFY(QFile::rename(aside, sockets.first()));
    QVERIFY(parent->stop());
}

// A target that gives no kind marker through the master: the full path
// says what it is, with the first run's code and text.
void DiscoveryFastPathTest::missingKindMarker()
{
    auto parent = countingParent();
    QVERIFY(parent);
    QCOMPARE(discover(*parent, Windows), reply(6));
    QCOMPARE(MasterSockets(*parent).size(), 1);
    const int before = sshStarts(*parent);
    QCOMPARE(discover(*parent, Windows), reply(6));
    QVERIFY(sshStarts(*parent) > before);
    QCOMPARE(parent->trace().count("unsupported target: " + address(Windows).toUtf8()), 2);
    QVERIFY(parent->stop());
}

// A target that sends a document without end: on both paths the run stops
// taking it at its cap and ends 8, "document too large", and the earlier
// result stays.
void DiscoveryFastPathTest::endlessDocument()
{
    const QByteArray tooLarge = "document too large: more than 65536 bytes came back from " + address(Flooding).toUtf8();
    const QString result = address(Flooding) + QStringLiteral(".xml");
    // Through the open master (the compiled path): the login shell turns
    // hostile after the first run.
    auto parent = countingParent();
    QVERIFY(parent);
    QCOMPARE(discover(*parent, Flooding), reply(0));
    const QByteArray earlier = parent->file(result);
    int status = -1;
    hosts->run(Flooding, {QStringLiteral("touch"), QStringLiteral("/home/") + hosts->loginUser() + QStringLiteral("/.flood")}, &status);
    QCOMPARE(status, 0);
    const int before = sshStarts(*parent);
    for (int run = 1; run <= 2; ++run) {
        QCOMPARE(discover(*parent, Flooding), reply(8));
        QCOMPARE(parent->trace().count(tooLarge), run);
    }
    QCOMPARE(sshStarts(*parent), before);
    QCOMPARE(parent->file(result), earlier);
    QCOMPARE(QDir(parent->dir()).entryList({QStringLiteral(".*xml*")}, QDir::Files | QDir::Hidden), QStringList());
    QVERIFY(parent->stop());
    // A first run (the script's path, which logs in).
    auto fresh = countingParent();
    QVERIFY(fresh);
    fresh->writeFile(result, goodDocument);
    QCOMPARE(discover(*fresh, Flooding), reply(8));
    QVERIFY(fresh->trace().contains(tooLarge));
    QCOMPARE(fresh->file(result), goodDocument);
    QCOMPARE(QDir(fresh->dir()).entryList({QStringLiteral(".*xml*")}, QDir::Files | QDir::Hidden), QStringList());
    QVERIFY(fresh->stop());
}

// The ways a later run fails, each with the code and text of the full path.
void DiscoveryFastPathTest::failures_data()
{
    QTest::addColumn<QString>("how");
    QTest::addColumn<int>("code");
    QTest::addColumn<QString>("text");
    QTest::newRow("a stalled session") << QStringLiteral("stall") << 9 << QStringLiteral("took longer than its time limit");
    QTest::newRow("the master killed mid-run") << QStringLiteral("kill master") << 3 << QStringLiteral("lost the connection to ");
    QTest::newRow("the target's lock held") << QStringLiteral("target lock") << 9
                                            << QStringLiteral("target busy: another process holds the target's lock");
    QTest::newRow("the local lock held") << QStringLiteral("local lock") << 9
                                         << QStringLiteral("target busy: another run against ");
}

void DiscoveryFastPathTest::failures()
{
    QFETCH(QString, how);
    QFETCH(int, code);
    QFETCH(QString, text);
    auto parent = std::make_unique<FakeParent>();
    QVERIFY(PlaceRealScripts(*parent));
    parent->environment.insert(QStringLiteral("KESTRID_CONNECT_TIMEOUT"), QStringLiteral("1"));
    parent->environment.insert(QStringLiteral("KESTRID_COMMAND_TIMEOUT"), QStringLiteral("1"));
    parent->environment.insert(QStringLiteral("KESTRID_LOCK_WAIT"), QStringLiteral("1"));
    QVERIFY(parent->start());
    QCOMPARE(discover(*parent, Stalled), reply(0));
    const QString fifo = hosts->hostDir(Stalled) + QStringLiteral("/stall");
    int status = -1;
    int localLock = -1;
    if (how == QLatin1String("stall") || how == QLatin1String("kill master")) {
        // Reading the uptime blocks: a FIFO no one writes to.
        hosts->run(Stalled, {QStringLiteral("sh"), QStringLiteral("-c"),
                             QStringLiteral("rm -f %1 && mkfifo -m 644 %1 && mount --bind %1 /proc/uptime").arg(fifo)}, &status);
        QCOMPARE(status, 0);
    } else if (how == QLatin1String("target lock")) {
        // Held by the login user's own process there, as another run of the suite would.
        const QString lock = QStringLiteral("/home/") + hosts->loginUser() + QStringLiteral("/.tarvo.lock");
        hosts->run(Stalled, {QStringLiteral("sh"), QStringLiteral("-c"),
                             QStringLiteral("setsid -f sh -c 'echo $$ >%1/holder; exec setpriv --reuid=%2 --regid=%2 --clear-groups "
                                            "sh -c \"exec 9>>%3 && flock 9 && exec sleep 30\"' </dev/null >/dev/null 2>&1")
                                 .arg(hosts->hostDir(Stalled), hosts->loginUser(), lock)},
                   &status);
        QCOMPARE(status, 0);
        QTRY_VERIFY(QFile::exists(hosts->hostDir(Stalled) + QStringLiteral("/holder")));
        QThread::msleep(300);
    } else {
        localLock = ::open(QFile::encodeName(parent->path(QStringLiteral("state/locks/")) + address(Stalled)).append(".lock").constData(),
                           O_WRONLY | O_CREAT | O_APPEND | O_CLOEXEC, 0600);
        QVERIFY(localLock >= 0);
        QCOMPARE(::flock(localLock, LOCK_EX), 0);
    }
    parent->send(discoveryLine(address(Stalled), hosts->loginUser(), hosts->loginPassword()));
    if (how == QLatin1String("kill master")) {
        QTRY_VERIFY(runPid(*parent) > 0);
        QThread::msleep(500);
        const qint64 pid = masterPid(*parent);
        QVERIFY(pid > 0);
        QCOMPARE(::kill(pid_t(pid), SIGTERM), 0);
    }
    QCOMPARE(parent->readLine(60000), reply(code));
    QVERIFY2(parent->trace().contains(text.toUtf8()), parent->trace().constData());
    QCOMPARE(QDir(parent->dir()).entryList({QStringLiteral(".*xml*")}, QDir::Files | QDir::Hidden), QStringList());
    if (localLock >= 0)
        ::close(localLock);
    releaseStall();
    QVERIFY(parent->stop());
}

// SIGTERM to a run, on either path: it says so, leaves no temporary and no
// lock, and its record says why; the next run goes through.
void DiscoveryFastPathTest::endedBySignal_data()
{
    QTest::addColumn<bool>("later");
    QTest::newRow("a later run (the compiled path)") << true;
    QTest::newRow("a first run (the login the helper starts)") << false;
}

void DiscoveryFastPathTest::endedBySignal()
{
    QFETCH(bool, later);
    auto parent = countingParent();
    QVERIFY(parent);
    if (later)
        QCOMPARE(discover(*parent, Stalled), reply(0));
    const QString fifo = hosts->hostDir(Stalled) + QStringLiteral("/stall");
    int status = -1;
    hosts->run(Stalled, {QStringLiteral("sh"), QStringLiteral("-c"),
                         QStringLiteral("rm -f %1 && mkfifo -m 644 %1 && mount --bind %1 /proc/uptime").arg(fifo)}, &status);
    QCOMPARE(status, 0);
    parent->send(discoveryLine(address(Stalled), hosts->loginUser(), hosts->loginPassword()));
    // Once the session runs (the temporary is there on the script's path).
    QTRY_VERIFY(runPid(*parent) > 0);
    QThread::msleep(1000);
    QCOMPARE(::kill(pid_t(runPid(*parent)), SIGTERM), 0);
    QCOMPARE(parent->readLine(60000), reply(143));
    QVERIFY(parent->trace().contains("quilm0.sh: ended by SIGTERM"));
    QCOMPARE(QDir(parent->dir()).entryList({QStringLiteral(".*xml*")}, QDir::Files | QDir::Hidden), QStringList());
    bool recorded = false;
    for (const QString &record : QDir(parent->path(QStringLiteral("status"))).entryList({QStringLiteral("*.status")}, QDir::Files))
        recorded = recorded || parent->file(QStringLiteral("status/") + record).contains("code=143\nreason=quilm0.sh: ended by SIGTERM\n");
    QVERIFY(recorded);
    releaseStall();
    QCOMPARE(discover(*parent, Stalled), reply(0));
    QVERIFY(parent->stop());
}

// The discovery program's watchdog and its sleep end with the program: none
// holds what the program inherited (here a lock, as the local discovery's
// was) once it is done, run after run.
void DiscoveryFastPathTest::watchdogEndsWithItsRun()
{
    QTemporaryDir dir;
    const QString lock = dir.filePath(QStringLiteral("local.lock"));
    for (int run = 0; run < 20; ++run) {
        QProcess program;
        program.start(QStringLiteral("sh"), {QStringLiteral("-c"), QStringLiteral("exec 9>>\"$1\" && flock 9 && exec sh \"$2\" 30 \"$3\""),
                                             QStringLiteral("sh"), lock, QStringLiteral(KESTRID_SCRIPTS_DIR "/bremmit_a"), dir.path()});
        QVERIFY(program.waitForFinished(10000));
        QCOMPARE(program.exitCode(), 0);
        // A sleep that was just sent its signal may take a moment to end.
        const int fd = ::open(QFile::encodeName(lock).constData(), O_RDONLY | O_CLOEXEC);
        QVERIFY(fd >= 0);
        QElapsedTimer waited;
        waited.start();
        bool free = false;
        while (!(free = ::flock(fd, LOCK_EX | LOCK_NB) == 0) && waited.elapsed() < 2000)
            QThread::msleep(10);
        ::close(fd);
        QVERIFY2(free, qPrintable(QStringLiteral("run %1 left the lock held").arg(run)));
    }
}

QTEST_GUILESS_MAIN(DiscoveryFastPathTest)
#include "tst_discoveryfastpath.moc"
