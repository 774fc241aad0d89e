// The console's ssh settings against real OpenSSH test hosts: a host's key
// from the inventory (ansible_ssh_private_key_file), a jump host from its
// ansible_ssh_common_args through a second test host, and --host-keys ask
// on a terminal: an unknown host's fingerprint shown, its key recorded on
// yes and checked strictly after, nothing sent on no. A sudo password
// apart from the login (a key login): through the console's channel only.
#include "consolerun.h"
#include "consoleterminal.h"
#include "secretwatch.h"
#include "testhosts.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

#include <memory>

namespace {

enum Host { Target, Jump, HostCount };

// The scripts the build placed beside the agent, in the console's working
// directory, with a state and a temporary directory of the run's own.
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

} // namespace

class ConsoleHostKeysTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void keyFromInventory();
    void throughJumpHost();
    void askOnTerminal_data();
    void askOnTerminal();
    void becomePasswordWithKeyLogin();

private:
    std::unique_ptr<ConsoleRun> consoleRun(const QByteArray &variables);

    std::unique_ptr<TestHosts> hosts;
    QTemporaryDir keys;
};

void ConsoleHostKeysTest::initTestCase()
{
    hosts = std::make_unique<TestHosts>(HostCount);
    QVERIFY2(hosts->isRunning(), qPrintable(hosts->errorText()));
    QProcess keygen;
    keygen.start(QStringLiteral("ssh-keygen"), {QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("ed25519"),
                                                QStringLiteral("-N"), QString(), QStringLiteral("-f"), keys.filePath(QStringLiteral("key"))});
    QVERIFY(keygen.waitForFinished(10000) && keygen.exitCode() == 0);
    // The login user of both hosts takes the key; a host sees its own
    // directory, not this test's /tmp.
    for (const Host host : {Target, Jump}) {
        const QString publicKey = hosts->hostDir(host) + QStringLiteral("/agent-key.pub");
        QFile::remove(publicKey);
        QVERIFY(QFile::copy(keys.filePath(QStringLiteral("key.pub")), publicKey));
        int status = -1;
        hosts->run(host, {QStringLiteral("sh"), QStringLiteral("-c"),
                          QStringLiteral("d=$(getent passwd %1 | cut -d: -f6) && mkdir -p \"$d/.ssh\" && "
                                         "cp \"$0\" \"$d/.ssh/authorized_keys\" && chown -R %1 \"$d/.ssh\" && "
                                         "chmod 700 \"$d/.ssh\"").arg(hosts->loginUser()),
                          publicKey},
                   &status);
        QCOMPARE(status, 0);
    }
}

// A run with the real scripts and an inventory of the target host, its
// key and `variables`; no password: the key logs in.
std::unique_ptr<ConsoleRun> ConsoleHostKeysTest::consoleRun(const QByteArray &variables)
{
    auto run = std::make_unique<ConsoleRun>();
    if (!placeRealScripts(*run))
        return nullptr;
    run->writeFile(QStringLiteral("hosts.ini"),
                   "[web]\nt ansible_host=" + hosts->address(Target).toUtf8() + " ansible_user="
                       + hosts->loginUser().toUtf8() + " ansible_ssh_private_key_file=" + keys.filePath(QStringLiteral("key")).toUtf8()
                       + ' ' + variables + '\n');
    return run;
}

void ConsoleHostKeysTest::keyFromInventory()
{
    std::unique_ptr<ConsoleRun> run = consoleRun(QByteArray());
    QVERIFY(run);
    // -vvv: ssh's own messages (ssh -v) in the trace.
    QCOMPARE(run->runScript("discover web\n", {QStringLiteral("-i"), QStringLiteral("hosts.ini"), QStringLiteral("-vvv")}), 0);
    QVERIFY2(run->out.contains(hosts->loginUser().toUtf8() + "@t:22  done"), run->out.constData());
    QVERIFY(run->out.contains("trace> "));
    // The host's own agent ran it.
    QVERIFY2(run->file(QStringLiteral("out/hosts/%1@t/Kestrid.trace").arg(hosts->loginUser())).contains("debug1: "),
             run->out.constData());
}

void ConsoleHostKeysTest::throughJumpHost()
{
    // The jump's own login reads the configuration the console includes:
    // the same key, its host key recorded in a file of the run's.
    std::unique_ptr<ConsoleRun> run =
        consoleRun("ansible_ssh_common_args='-o ProxyJump=" + hosts->loginUser().toUtf8() + '@'
                   + hosts->address(Jump).toUtf8() + "'");
    QVERIFY(run);
    run->writeFile(QStringLiteral("ssh_config"), "IdentityFile " + keys.filePath(QStringLiteral("key")).toUtf8()
                                                     + "\nIdentitiesOnly yes\nStrictHostKeyChecking accept-new\n"
                                                       "UserKnownHostsFile "
                                                     + run->path(QStringLiteral("jump_known_hosts")).toUtf8() + '\n');
    run->environment.insert(QStringLiteral("KESTRID_SSH_CONFIG"), run->path(QStringLiteral("ssh_config")));
    const int jumpLogins = hosts->logins(Jump);
    QCOMPARE(run->runScript("discover t\n", {QStringLiteral("-i"), QStringLiteral("hosts.ini")}), 0);
    QVERIFY2(run->out.contains("@t:22  done"), (run->out + run->err).constData());
    QVERIFY(hosts->logins(Jump) > jumpLogins);
}

void ConsoleHostKeysTest::askOnTerminal_data()
{
    QTest::addColumn<QByteArray>("answer");
    QTest::newRow("yes: recorded, then strict") << QByteArray("y");
    QTest::newRow("no: nothing sent") << QByteArray("n");
}

void ConsoleHostKeysTest::askOnTerminal()
{
    QFETCH(QByteArray, answer);
    std::unique_ptr<ConsoleRun> run = consoleRun(QByteArray());
    QVERIFY(run);
    const QString known = run->path(QStringLiteral("scripts-state/known_hosts"));
    const QByteArray address = hosts->address(Target).toUtf8();
    {
        Terminal terminal(*run, run->commonArguments() + QStringList{QStringLiteral("-i"), QStringLiteral("hosts.ini"),
                                                                     QStringLiteral("--host-keys"), QStringLiteral("ask")});
        QVERIFY(terminal.waitFor("kestrid> "));
        terminal.type("discover t\r");
        QVERIFY2(terminal.waitFor("the host key of " + address + " is not recorded in " + known.toUtf8()),
                 terminal.output.constData());
        QVERIFY(terminal.waitFor("SHA256:"));
        QVERIFY(terminal.waitFor("(ED25519)"));
        QVERIFY(terminal.waitFor("Record this key of " + address + " and connect? [y/N] "));
        terminal.type(answer + '\r');
        if (answer == "y") {
            QVERIFY(terminal.waitFor("recorded the key of " + address));
            QVERIFY(terminal.waitFor("Password for"));
            terminal.type("\r");
            QVERIFY2(terminal.waitFor("@t:22  done"), terminal.output.constData());
        } else {
            QVERIFY(terminal.waitFor("the key of " + address + " was not accepted; nothing sent"));
        }
        QVERIFY(terminal.waitFor("kestrid> "));
        terminal.type("quit\r");
        QCOMPARE(terminal.waitForExit(), 0);
        QCOMPARE(terminal.output.contains("-> d Kestrid"), answer == "y");
    }
    QCOMPARE(QFile::exists(known), answer == "y");
    if (answer != "y")
        return;
    // Recorded: a strict run takes the host without asking.
    QCOMPARE(run->runScript("discover t\n", {QStringLiteral("-i"), QStringLiteral("hosts.ini"), QStringLiteral("--host-keys"),
                                             QStringLiteral("strict")}),
             0);
    QVERIFY(run->out.contains("@t:22  done"));
    // A changed key is no unknown one: never asked about, refused (5).
    QVERIFY(hosts->rekey(Target));
    QCOMPARE(run->runScript("discover t\n", {QStringLiteral("-i"), QStringLiteral("hosts.ini"), QStringLiteral("--host-keys"),
                                             QStringLiteral("ask")}),
             2);
    QVERIFY2(run->out.contains("@t:22  failed, 5"), (run->out + run->err).constData());
    QVERIFY(!run->err.contains("Record this key"));
}

void ConsoleHostKeysTest::becomePasswordWithKeyLogin()
{
    // The key logs in, sudo wants the user's password: given apart, it
    // reaches sudo and nothing else (without it the run is refused, 10).
    std::unique_ptr<ConsoleRun> run = consoleRun(QByteArray());
    QVERIFY(run);
    const QByteArray password = hosts->loginPassword().toUtf8();
    run->writeFile(QStringLiteral("sudo-pw"), password + '\n');
    QFile::setPermissions(run->path(QStringLiteral("sudo-pw")), QFile::ReadOwner | QFile::WriteOwner);
    run->writeScript(QStringLiteral("svc.exe"), "exec sleep 100\n");
    const QByteArray install = "install t " + hosts->loginUser().toUtf8() + " svc.exe kestrid-become start\n";
    QCOMPARE(run->runScript(install, {QStringLiteral("-i"), QStringLiteral("hosts.ini")}), 2);
    QVERIFY2(run->out.contains("@t:22  failed, 10"), run->out.constData());
    SecretWatch watch(password);
    const int status = run->runScript(install, {QStringLiteral("-i"), QStringLiteral("hosts.ini"),
                                       QStringLiteral("--become-password-file"), QStringLiteral("sudo-pw")});
    const QStringList found = watch.stop();
    QVERIFY(watch.rounds() > 0);
    QCOMPARE(status, 0);
    QVERIFY2(run->out.contains("@t:22  done"), (run->out + run->err).constData());
    QVERIFY2(found.isEmpty(), qPrintable(found.join(QLatin1Char('\n'))));
    QCOMPARE(FilesHolding(run->dir(), password), QStringList{run->path(QStringLiteral("sudo-pw"))});
    QVERIFY(!run->out.contains(password) && !run->err.contains(password));
}

QTEST_GUILESS_MAIN(ConsoleHostKeysTest)
#include "tst_consolehostkeys.moc"
