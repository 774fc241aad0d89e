// OS discovery through the real agent, the real scripts and real OpenSSH test
// hosts: the document that comes back for a test host and for this machine,
// the exit code of each way a discovery fails, the refusals before ssh runs,
// an unsafe /tmp/tarvo on the target, and where the password must never show.
#include "fakeparent.h"
#include "realscripts.h"
#include "secretwatch.h"
#include "testhosts.h"

#include <QDir>
#include <QDomDocument>
#include <QFile>
#include <QSysInfo>
#include <QTcpServer>
#include <QTest>

#include <memory>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

namespace {

// The scripts' exit codes (remote/transport.sh).
enum ExitCode {
    // Each value is written out because reply() turns it into the digits compared with the agent's
    // answer, so a number here has to change together with the scripts' own.
    Ok = 0,
    BadParameters = 2,
    Unreachable = 3,
    AuthRefused = 4,
    HostKeyChanged = 5,
    UnsupportedTarget = 6,
    RemoteFailed = 7,
};

// The test hosts and what each one is for.
enum Host { Plain, Rekeyed, Halted, Trapped, Vacant, Windows, HostCount };

// An os-release whose values need every kind of escaping, so that the
// document shows it came from that host and was escaped right.
const QByteArray craftedOsRelease = "NAME=\"Kestrid <test> & \\\"host\\\"\"\n"
                                    "VERSION=\"v\t1\x01\"\n"
                                    "ID=kestrid-test\n"
                                    "VERSION_ID='1.0'\n"
                                    "PRETTY_NAME=\"it's > all\"\n";

// The fields are joined by single spaces with no quoting, so a space inside an address, user or
// password would shift every field after it. The line end closes the request. The rows of
// refusedBeforeSsh write their lines by hand instead, because they need malformed fields.
QByteArray discoveryLine(const QString &address, const QString &user, const QString &password)
{
    return "d Kestrid target " + address.toUtf8() + ' ' + user.toUtf8() + ' ' + password.toUtf8() + '\n';
}

// The space before the line end is part of the answer, and the tests compare whole lines:
// reply(AuthRefused) is "d Kestrid 4 " and a line end.
QByteArray reply(int exitCode)
{
    return "d Kestrid " + QByteArray::number(exitCode) + " \n";
}

// The facts of a result document by element name; empty unless the root is
// "host" and every child element holds at most one text node.
QMap<QString, QString> documentFacts(const QByteArray &document)
{
    QDomDocument dom;
    QMap<QString, QString> facts;
    // A document that does not parse gives an empty map. value() then returns an empty string for
    // every name, so a comparison with a non-empty expected value fails without a separate check
    // here.
    if (!dom.setContent(document) || dom.documentElement().tagName() != QLatin1String("host"))
        return facts;
    for (QDomElement fact = dom.documentElement().firstChildElement(); !fact.isNull();
         fact = fact.nextSiblingElement()) {
        const QDomNodeList children = fact.childNodes();
        // An element without children passes and counts as an empty fact. Nested markup, or text
        // beside an element, throws away the facts collected so far, so a value whose markup was
        // taken for real elements cannot pass in part.
        if (children.size() > 1 || (children.size() == 1 && !children.at(0).isText()))
            return {};
        // If an element name occurs twice, the later one replaces the earlier.
        facts.insert(fact.tagName(), fact.text());
    }
    return facts;
}

// A file that cannot be opened gives an empty string, the same as an empty file. Trimming drops
// the final line end, so that the text of a /proc file can be compared directly with a fact.
QString fileText(const QString &path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()).trimmed() : QString();
}

QString osReleaseValue(const QString &key)
{
    for (const QString &line : fileText(QStringLiteral("/etc/os-release")).split(QLatin1Char('\n'))) {
        // The "=" belongs to the match: with key "ID" the line ID=debian is taken, while
        // ID_LIKE=... and VERSION_ID=... are passed over. Only double quotes are removed and no
        // escapes are undone, which is enough for a plain word such as the ID.
        if (line.startsWith(key + QLatin1Char('=')))
            return line.mid(key.size() + 1).remove(QLatin1Char('"'));
    }
    return {};
}

} // namespace

// One set of test hosts serves the whole run. Rekeyed, Halted, Trapped and Windows are each used
// by a single test function, so the lasting changes made to them cannot disturb another test.
// Plain is shared and has to stay reachable, and Vacant stays halted from initTestCase() on.
class RemoteDiscoveryTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void testHost();
    void localMachine_data();
    void localMachine();
    void failures_data();
    void failures();
    void unreachableReason_data();
    void unreachableReason();
    void changedHostKey();
    void stoppedHost();
    void unsupportedTarget();
    void refusedBeforeSsh_data();
    void refusedBeforeSsh();
    void unsafeRemoteDirectory_data();
    void unsafeRemoteDirectory();
    void passwordNeverShows();
    void failedRunKeepsEarlierResult();
    void twoRunsOnOneTarget();

private:
    // A fake parent in a fresh directory with the real scripts, connected.
    std::unique_ptr<FakeParent> connectedParent();
    // Sends one request and returns the next line the agent answers, so it fits only when no
    // earlier request is still waiting for its answer.
    QByteArray discover(FakeParent &parent, const QByteArray &line);
    QString address(Host host) const { return hosts->address(host); }

    // Set in initTestCase(), which Qt Test runs before the other slots; address() must not be
    // called before that.
    std::unique_ptr<TestHosts> hosts;
};

// Failure is reported as a null pointer, because QVERIFY returns without a value and cannot be
// used in a function that returns one. Each caller checks the pointer before using it. Tests that
// change the environment build their own FakeParent, since that has to happen before start().
std::unique_ptr<FakeParent> RemoteDiscoveryTest::connectedParent()
{
    auto parent = std::make_unique<FakeParent>();
    if (!PlaceRealScripts(*parent) || !parent->start())
        return nullptr;
    return parent;
}

QByteArray RemoteDiscoveryTest::discover(FakeParent &parent, const QByteArray &line)
{
    parent.send(line);
    return parent.readLine(60000);
}

// A failure here makes Qt Test skip the test functions, so none of them runs against a
// half-prepared set of hosts.
void RemoteDiscoveryTest::initTestCase()
{
    hosts = std::make_unique<TestHosts>(HostCount);
    QVERIFY2(hosts->isRunning(), qPrintable(hosts->errorText()));
    // Halted from the start, so that its address is a valid one where nothing listens.
    QVERIFY(hosts->halt(Vacant));
    QVERIFY(hosts->setLoginShell(Windows, QStringLiteral("windows-shell")));
    QFile osRelease(hosts->hostDir(Plain) + QStringLiteral("/os-release"));
    QVERIFY(osRelease.open(QIODevice::WriteOnly));
    osRelease.write(craftedOsRelease);
    // Closing writes out QFile's buffer, so the whole text is in the file before the host sees it
    // as its /etc/os-release.
    osRelease.close();
    // Starting from -1 makes the check below fail if run() never sets a status.
    int status = -1;
    hosts->run(Plain, {QStringLiteral("mount"), QStringLiteral("--bind"), osRelease.fileName(),
                       QStringLiteral("/etc/os-release")}, &status);
    QCOMPARE(status, 0);
}

// Checks the document in two ways: the os-release facts against the crafted text, which no real
// system would have, and the others against what the same host answers to direct commands.
void RemoteDiscoveryTest::testHost()
{
    auto parent = connectedParent();
    QVERIFY(parent);
    QCOMPARE(discover(*parent, discoveryLine(address(Plain), hosts->loginUser(), hosts->loginPassword())), reply(Ok));
    const QMap<QString, QString> facts = documentFacts(parent->file(address(Plain) + QStringLiteral(".xml")));
    QCOMPARE(facts.value(QStringLiteral("os_type")), QStringLiteral("Linux"));
    // The value has passed through two layers: the backslashes before the inner quotes are undone
    // when os-release is read, and the <, > and & are escaped for XML and restored by the parser.
    QCOMPARE(facts.value(QStringLiteral("os_name")), QStringLiteral("Kestrid <test> & \"host\""));
    // A tab is allowed in XML 1.0 and stays. The byte 0x01 is not allowed in any form, so U+FFFD
    // is expected in its place.
    QCOMPARE(facts.value(QStringLiteral("os_version")), QStringLiteral("v\t1") + QChar(0xFFFD));
    QCOMPARE(facts.value(QStringLiteral("os_id")), QStringLiteral("kestrid-test"));
    // The single quotes around 1.0 in os-release are shell quoting and must not reach the
    // document, while the apostrophe inside the double-quoted pretty name must.
    QCOMPARE(facts.value(QStringLiteral("os_version_id")), QStringLiteral("1.0"));
    QCOMPARE(facts.value(QStringLiteral("os_pretty_name")), QStringLiteral("it's > all"));
    const auto onHost = [this](const QString &command) {
        return QString::fromUtf8(hosts->run(Plain, {QStringLiteral("sh"), QStringLiteral("-c"), command})).trimmed();
    };
    QCOMPARE(facts.value(QStringLiteral("host_name")), onHost(QStringLiteral("uname -n")));
    QCOMPARE(facts.value(QStringLiteral("boot_id")), onHost(QStringLiteral("cat /proc/sys/kernel/random/boot_id")));
    QCOMPARE(facts.value(QStringLiteral("kernel_release")), onHost(QStringLiteral("uname -r")));
    QCOMPARE(facts.value(QStringLiteral("architecture")), onHost(QStringLiteral("uname -m")));
    QCOMPARE(facts.value(QStringLiteral("cpu_count")), onHost(QStringLiteral("getconf _NPROCESSORS_ONLN")));
    // Memory and uptime are only checked to be above zero. toLongLong() gives 0 for a missing or
    // non-numeric value, so this also catches both of those.
    QVERIFY(facts.value(QStringLiteral("memory_kib")).toLongLong() > 0);
    QVERIFY(facts.value(QStringLiteral("uptime_seconds")).toLongLong() > 0);
    QVERIFY(facts.contains(QStringLiteral("systemd")));
    // Nothing of the run stays on the target: /tmp holds only the fixture's
    // own directory, the login user's home only the suite's lock file.
    const QString fixtureInTmp = hosts->dir().startsWith(QLatin1String("/tmp/")) ? hosts->dir().section(QLatin1Char('/'), 2, 2) : QString();
    // For a fixture directory such as /tmp/abc/x, section 2 of the path is "abc", the one name
    // expected. If the fixture lies elsewhere, /tmp has to be empty. The -A option also lists
    // hidden names, so a leftover beginning with a dot would show.
    QCOMPARE(onHost(QStringLiteral("ls -A /tmp")), fixtureInTmp);
    QCOMPARE(onHost(QStringLiteral("ls -A /home/") + hosts->loginUser()), QStringLiteral(".tarvo.lock"));
    QVERIFY(parent->stop());
}

void RemoteDiscoveryTest::localMachine_data()
{
    QTest::addColumn<QString>("address");
    QTest::addColumn<bool>("inResultDir");
    QTest::newRow("127.0.0.1") << QStringLiteral("127.0.0.1") << false;
    QTest::newRow("::1") << QStringLiteral("::1") << false;
    QTest::newRow("localhost, KESTRID_RESULT_DIR set") << QStringLiteral("localhost") << true;
}

// Runs discovery against this machine by each of its local names and compares the facts with what
// the test reads through uname(), sysconf() and /proc.
void RemoteDiscoveryTest::localMachine()
{
    QFETCH(QString, address);
    QFETCH(bool, inResultDir);
    FakeParent parent;
    QVERIFY(PlaceRealScripts(parent));
    // Without KESTRID_RESULT_DIR the result goes to the user's data
    // directory (the agent's own may be read-only), made owner-only.
    parent.environment.remove(QStringLiteral("KESTRID_RESULT_DIR"));
    // Moves the user's data directory into the fake parent's own, so the default result path can
    // be checked without touching the real one.
    parent.environment.insert(QStringLiteral("XDG_DATA_HOME"), parent.path(QStringLiteral("data")));
    QString resultDir = parent.path(QStringLiteral("data/tarvo/results"));
    if (inResultDir) {
        resultDir = parent.path(QStringLiteral("results"));
        QVERIFY(QDir().mkpath(resultDir));
        parent.environment.insert(QStringLiteral("KESTRID_RESULT_DIR"), resultDir);
    }
    // No ssh may run for this machine.
    parent.environment.insert(QStringLiteral("PATH"), parent.path(QStringLiteral("nossh")) + QStringLiteral(":/usr/bin:/bin"));
    QVERIFY(QDir().mkpath(parent.path(QStringLiteral("nossh"))));
    // This ssh is found first in PATH and fails with 255, the code ssh uses for its own errors, so
    // a run that tried to connect would not end with Ok.
    parent.writeScript(QStringLiteral("nossh/ssh"), "exit 255\n");
    QVERIFY(parent.start());
    // The user and password are made up: the run must succeed without using them to log in.
    QCOMPARE(discover(parent, discoveryLine(address, QStringLiteral("anyone"), QStringLiteral("pw"))), reply(Ok));
    struct stat made {};
    // The mode is checked only where the run made the directory itself. In the other row the test
    // made it with mkpath(), so its mode says nothing about the scripts.
    if (!inResultDir) {
        QCOMPARE(stat(QFile::encodeName(resultDir).constData(), &made), 0);
        QCOMPARE(made.st_mode & 0777, mode_t(0700));
    }
    // The file is named after the address exactly as it was requested, for example ::1.xml or
    // localhost.xml, not after a resolved form.
    QFile result(resultDir + QLatin1Char('/') + address + QStringLiteral(".xml"));
    QVERIFY(result.open(QIODevice::ReadOnly));
    const QMap<QString, QString> facts = documentFacts(result.readAll());
    utsname machine {};
    QCOMPARE(uname(&machine), 0);
    QCOMPARE(facts.value(QStringLiteral("os_type")), QStringLiteral("Linux"));
    QCOMPARE(facts.value(QStringLiteral("os_id")), osReleaseValue(QStringLiteral("ID")));
    QCOMPARE(facts.value(QStringLiteral("host_name")), QString::fromUtf8(machine.nodename));
    QCOMPARE(facts.value(QStringLiteral("kernel_release")), QString::fromUtf8(machine.release));
    QCOMPARE(facts.value(QStringLiteral("architecture")), QString::fromUtf8(machine.machine));
    QCOMPARE(facts.value(QStringLiteral("boot_id")), fileText(QStringLiteral("/proc/sys/kernel/random/boot_id")));
    QCOMPARE(facts.value(QStringLiteral("cpu_count")).toLong(), sysconf(_SC_NPROCESSORS_ONLN));
    // An existing /run/systemd/system is the usual sign that systemd is the running init, not
    // merely installed.
    QCOMPARE(facts.value(QStringLiteral("systemd")),
             QDir(QStringLiteral("/run/systemd/system")).exists() ? QStringLiteral("yes") : QStringLiteral("no"));
    QVERIFY(parent.stop());
}

void RemoteDiscoveryTest::failures_data()
{
    QTest::addColumn<int>("host");
    QTest::addColumn<bool>("plainUser");
    QTest::addColumn<QString>("password");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("wrong password") << int(Plain) << false << QStringLiteral("wrong") << int(AuthRefused);
    // An empty password in a row stands for the login user's password, filled in by failures().
    // Here it is sent with the plain user's name, so a real password meets the wrong account.
    QTest::newRow("another user's password") << int(Plain) << true << QString() << int(AuthRefused);
    QTest::newRow("nobody listens") << int(Vacant) << false << QString() << int(Unreachable);
}

void RemoteDiscoveryTest::failures()
{
    QFETCH(int, host);
    QFETCH(bool, plainUser);
    QFETCH(QString, password);
    QFETCH(int, exitCode);
    auto parent = connectedParent();
    QVERIFY(parent);
    const QString user = plainUser ? hosts->plainUser() : hosts->loginUser();
    if (password.isEmpty())
        password = hosts->loginPassword();
    QCOMPARE(discover(*parent, discoveryLine(hosts->address(host), user, password)), reply(exitCode));
    // The parent's directory is new for each row, so a result file found here could only come from
    // the failed run.
    QVERIFY(!QFile::exists(parent->path(hosts->address(host) + QStringLiteral(".xml"))));
    QVERIFY(parent->stop());
}

void RemoteDiscoveryTest::unreachableReason_data()
{
    QTest::addColumn<bool>("silentListener");
    QTest::newRow("nobody listens") << false;
    QTest::newRow("a listener that never greets") << true;
}

// An unreachable target's reason is what ssh said happened, with the
// address and port it tried, not the list of what the code may mean.
void RemoteDiscoveryTest::unreachableReason()
{
    QFETCH(bool, silentListener);
    FakeParent parent;
    QVERIFY(PlaceRealScripts(parent));
    QTcpServer silent;
    QString host = address(Vacant);
    QByteArray said = "connect to host " + host.toUtf8() + " port 22: Connection refused";
    if (silentListener) {
        host = QStringLiteral("127.0.1.254");
        // With no port given, a free one is chosen. The connection itself succeeds, but nothing is
        // ever written to it, so ssh waits for a greeting that does not come.
        QVERIFY(silent.listen(QHostAddress(host)));
        QFile config(parent.path(QStringLiteral("ssh_config")));
        QVERIFY(config.open(QIODevice::WriteOnly));
        // A request line has no field for a port, so the listener's port reaches ssh through a
        // config file.
        config.write("Port " + QByteArray::number(silent.serverPort()) + "\n");
        config.close();
        parent.environment.insert(QStringLiteral("KESTRID_SSH_CONFIG"), config.fileName());
        // Keeps the wait for the greeting short.
        parent.environment.insert(QStringLiteral("KESTRID_CONNECT_TIMEOUT"), QStringLiteral("1"));
        // This message of ssh names no address, so the expected reason adds the address and port
        // in brackets; the refused case already has them in ssh's own words.
        said = "Connection timed out during banner exchange (tried " + host.toUtf8() + " port "
            + QByteArray::number(silent.serverPort()) + ")";
    }
    QVERIFY(parent.start());
    QCOMPARE(discover(parent, discoveryLine(host, hosts->loginUser(), hosts->loginPassword())), reply(Unreachable));
    const QByteArray reason = "quilm0.sh: cannot reach " + host.toUtf8() + " over SSH: " + said;
    // The closing bracket directly after the reason makes the match exact: any text added to the
    // reason would break it.
    QVERIFY2(parent.trace().contains("Kestrid.sh stderr [" + reason + "]"), parent.trace().constData());
    QVERIFY(parent.stop());
}

// Both runs go through the same parent, so the second one meets the key that the first recorded.
void RemoteDiscoveryTest::changedHostKey()
{
    auto parent = connectedParent();
    QVERIFY(parent);
    const QByteArray line = discoveryLine(address(Rekeyed), hosts->loginUser(), hosts->loginPassword());
    QCOMPARE(discover(*parent, line), reply(Ok));
    const QByteArray knownHosts = parent->file(QStringLiteral("state/known_hosts"));
    // Without this check, the comparison at the end could pass on two empty files.
    QVERIFY(knownHosts.contains(address(Rekeyed).toUtf8()));
    QVERIFY(hosts->rekey(Rekeyed));
    QCOMPARE(discover(*parent, line), reply(HostKeyChanged));
    QVERIFY(parent->trace().contains("host key of " + address(Rekeyed).toUtf8() + " differs"));
    // The recorded key stays; the new one is not taken.
    QCOMPARE(parent->file(QStringLiteral("state/known_hosts")), knownHosts);
    QVERIFY(parent->stop());
}

// The first run proves that the host answered. The second uses the same agent, so nothing it kept
// from the first may turn a dead host into a success.
void RemoteDiscoveryTest::stoppedHost()
{
    auto parent = connectedParent();
    QVERIFY(parent);
    const QByteArray line = discoveryLine(address(Halted), hosts->loginUser(), hosts->loginPassword());
    QCOMPARE(discover(*parent, line), reply(Ok));
    QVERIFY(hosts->halt(Halted));
    QCOMPARE(discover(*parent, line), reply(Unreachable));
    QVERIFY(parent->stop());
}

// A target whose shell is not a POSIX one (as a Windows target's OpenSSH
// answers with cmd.exe) is refused at first contact, before anything is
// placed there.
void RemoteDiscoveryTest::unsupportedTarget()
{
    auto parent = connectedParent();
    QVERIFY(parent);
    QCOMPARE(discover(*parent, discoveryLine(address(Windows), hosts->loginUser(), hosts->loginPassword())),
             reply(UnsupportedTarget));
    QVERIFY(parent->trace().contains("unsupported target: " + address(Windows).toUtf8()));
    QVERIFY(!QFile::exists(parent->path(address(Windows) + QStringLiteral(".xml"))));
    int status = -1;
    hosts->run(Windows, {QStringLiteral("test"), QStringLiteral("-e"), QStringLiteral("/tmp/tarvo")}, &status);
    // test exits with 1 when the path does not exist and with a higher code on an error of its
    // own, so exactly 1 is required.
    QCOMPARE(status, 1);
    QVERIFY(parent->stop());
}

void RemoteDiscoveryTest::refusedBeforeSsh_data()
{
    QTest::addColumn<QByteArray>("line");
    // ${IFS} stands for a space, which would end the field. A shell that expanded the text would
    // run touch and leave a file named x.
    QTest::newRow("host beginning with -") << QByteArray("d Kestrid t -oProxyCommand=touch${IFS}x user pw\n");
    QTest::newRow("host -- ") << QByteArray("d Kestrid t -- user pw\n");
    QTest::newRow("user beginning with -") << QByteArray("d Kestrid t 127.0.1.250 -oProxyCommand=x pw\n");
    QTest::newRow("host with a tab") << QByteArray("d Kestrid t 127.0.1.250\tx user pw\n");
    // The r is no hex digit, so the escape ends after 01. A letter from a to f in its place would
    // become part of the escape.
    QTest::newRow("user with a control character") << QByteArray("d Kestrid t 127.0.1.250 us\x01r pw\n");
    QTest::newRow("host keeps the line end (four fields)") << QByteArray("d Kestrid t 127.0.1.250\n");
    QTest::newRow("host with a $") << QByteArray("d Kestrid t $(touch${IFS}x) user pw\n");
}

void RemoteDiscoveryTest::refusedBeforeSsh()
{
    QFETCH(QByteArray, line);
    FakeParent parent;
    QVERIFY(PlaceRealScripts(parent));
    QVERIFY(QDir().mkpath(parent.path(QStringLiteral("fakebin"))));
    for (const QString &tool : {QStringLiteral("ssh"), QStringLiteral("sshpass")})
        parent.writeScript(QStringLiteral("fakebin/") + tool, "touch \"${0%/*}/ran\"\nexit 255\n");
    parent.environment.insert(QStringLiteral("PATH"), parent.path(QStringLiteral("fakebin")) + QStringLiteral(":/usr/bin:/bin"));
    QVERIFY(parent.start());
    QCOMPARE(discover(parent, line), reply(BadParameters));
    QVERIFY(parent.trace().contains("quilm0.sh: refused"));
    QVERIFY(!QFile::exists(parent.path(QStringLiteral("fakebin/ran"))));
    QVERIFY(!QFile::exists(parent.path(QStringLiteral("x"))));
    QVERIFY(parent.stop());
}

void RemoteDiscoveryTest::unsafeRemoteDirectory_data()
{
    QTest::addColumn<QString>("plant");
    QTest::newRow("a link to another user's directory")
        << QStringLiteral("mkdir /tmp/elsewhere && ln -s /tmp/elsewhere /tmp/tarvo");
    QTest::newRow("another user's directory") << QStringLiteral("mkdir -m 777 /tmp/tarvo");
    QTest::newRow("a dangling link") << QStringLiteral("ln -s /tmp/elsewhere /tmp/tarvo");
}

// The planting goes through setpriv so that the directory or link really belongs to the plain
// user. The discovery then logs in as the login user and has to refuse it without writing anything
// behind it.
void RemoteDiscoveryTest::unsafeRemoteDirectory()
{
    QFETCH(QString, plant);
    // Planted by the target's other user, as an attacker there would.
    const QStringList asPlainUser = {QStringLiteral("setpriv"), QStringLiteral("--reuid=") + hosts->plainUser(),
                                     QStringLiteral("--regid=") + hosts->plainUser(), QStringLiteral("--clear-groups"),
                                     QStringLiteral("sh"), QStringLiteral("-c")};
    const QStringList removePlanted = {QStringLiteral("rm"), QStringLiteral("-rf"), QStringLiteral("/tmp/tarvo"),
                                       QStringLiteral("/tmp/elsewhere")};
    // The rows share one host, and a failed check returns before the removal at the end, so each
    // row first clears what an earlier one may have left.
    hosts->run(Trapped, removePlanted);
    int status = -1;
    hosts->run(Trapped, QStringList(asPlainUser) << plant, &status);
    QCOMPARE(status, 0);
    auto parent = connectedParent();
    QVERIFY(parent);
    QCOMPARE(discover(*parent, discoveryLine(address(Trapped), hosts->loginUser(), hosts->loginPassword())),
             reply(RemoteFailed));
    QVERIFY(parent->trace().contains("refused /tmp/tarvo"));
    // The slash after /tmp/tarvo makes find follow a link there, and -mindepth 1 leaves out the
    // two directories themselves. Any output is therefore something placed inside them; errors
    // about missing paths are dropped.
    const QByteArray left = hosts->run(Trapped, {QStringLiteral("sh"), QStringLiteral("-c"),
                                                  QStringLiteral("find /tmp/elsewhere /tmp/tarvo/ -mindepth 1 2>/dev/null")});
    QCOMPARE(left, QByteArray());
    hosts->run(Trapped, removePlanted);
    QVERIFY(parent->stop());
}

// Covers a remote success, a local run and an unreachable host, since each takes a different way
// through the scripts. The watch needs the agent's process id, so it starts after the agent.
void RemoteDiscoveryTest::passwordNeverShows()
{
    const QByteArray password = hosts->loginPassword().toUtf8();
    auto parent = connectedParent();
    QVERIFY(parent);
    SecretWatch watch(password, parent->agent.processId());
    const QByteArray line = discoveryLine(address(Plain), hosts->loginUser(), hosts->loginPassword());
    for (int run = 0; run < 3; ++run)
        QCOMPARE(discover(*parent, line), reply(Ok));
    QCOMPARE(discover(*parent, discoveryLine(QStringLiteral("127.0.0.1"), hosts->loginUser(), hosts->loginPassword())),
             reply(Ok));
    QCOMPARE(discover(*parent, discoveryLine(address(Vacant), hosts->loginUser(), hosts->loginPassword())),
             reply(Unreachable));
    // Runs are short: more of them until the watch has looked often enough
    // (a slow build looks less often).
    for (int more = 0; watch.rounds() <= 10 && more < 100; ++more)
        QCOMPARE(discover(*parent, line), reply(Ok));
    const QStringList seen = watch.stop();
    QVERIFY2(seen.isEmpty(), qPrintable(seen.join(QLatin1Char('\n'))));
    // The loop above gives up after 100 extra runs, so a watch that hardly looked fails here and
    // does not pass for having seen nothing.
    QVERIFY(watch.rounds() > 10);
    // The agent is stopped before its trace and files are searched, so that what it writes at the
    // end is searched too.
    QVERIFY(parent->stop());
    QVERIFY(!parent->trace().contains(password));
    const QStringList files = FilesHolding(parent->dir(), password);
    QVERIFY2(files.isEmpty(), qPrintable(files.join(QLatin1Char(' '))));
    // The runs' private directories are gone.
    QCOMPARE(QDir(parent->path(QStringLiteral("tmp"))).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList());
}

void RemoteDiscoveryTest::failedRunKeepsEarlierResult()
{
    auto parent = connectedParent();
    QVERIFY(parent);
    const QString result = address(Plain) + QStringLiteral(".xml");
    QFile earlier(parent->path(result));
    QVERIFY(earlier.open(QIODevice::WriteOnly));
    earlier.write("<host>\n     <os_type>earlier</os_type>\n</host>\n");
    earlier.close();
    // Read back through the same call as after the run, so the later comparison is byte for byte.
    const QByteArray before = parent->file(result);
    QCOMPARE(discover(*parent, discoveryLine(address(Plain), hosts->loginUser(), QStringLiteral("wrong"))),
             reply(AuthRefused));
    QCOMPARE(parent->file(result), before);
    // No temporary file of the run is left beside it.
    QCOMPARE(QDir(parent->dir()).entryList({QStringLiteral(".*xml*")}, QDir::Files | QDir::Hidden), QStringList());
    QVERIFY(parent->stop());
}

void RemoteDiscoveryTest::twoRunsOnOneTarget()
{
    auto parent = connectedParent();
    QVERIFY(parent);
    const QByteArray line = discoveryLine(address(Plain), hosts->loginUser(), hosts->loginPassword());
    // The second run waits for the first's lock; without it, one run's
    // removal would take the other's program or document.
    parent->send(line + line + line);
    // The three requests are equal, so their answers are too and the order of the runs does not
    // matter. Each must succeed, which also shows that waiting for the lock is not reported as a
    // failure.
    for (int run = 0; run < 3; ++run)
        QCOMPARE(parent->readLine(60000), reply(Ok));
    // The file left by the last run must still parse and hold the crafted ID, so overlapping
    // requests have not left a torn document.
    QCOMPARE(documentFacts(parent->file(address(Plain) + QStringLiteral(".xml"))).value(QStringLiteral("os_id")),
             QStringLiteral("kestrid-test"));
    QVERIFY(parent->stop());
}

// Makes a main() with a QCoreApplication, so no display is needed. The moc output is included
// below because the class with Q_OBJECT is defined in this source file and not in a header.
QTEST_GUILESS_MAIN(RemoteDiscoveryTest)
#include "tst_remotediscovery.moc"
