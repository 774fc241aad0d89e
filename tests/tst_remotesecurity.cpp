// The adversarial table of the remote work: each row is one way an outside
// value, another user of a target or of this machine, or a leftover could
// make the scripts do what they must not. A row names its finding, sets up
// the fixture that shows the fault, sends its requests through the real
// agent and the real scripts to real OpenSSH test hosts, and checks the
// replies and its verdict on the host. Every row runs under two watches of
// every process's command line (and environment): the password, and a
// marker that the requests carry in service arguments and file paths.
#include "fakeparent.h"
#include "realscripts.h"
#include "secretwatch.h"
#include "testhosts.h"
#include "tracetexts.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QTest>

#include <memory>
#include <sys/file.h>

namespace {

// The test hosts: one for reboots, one for installs, one for discoveries,
// one whose sudo is Debian's real sudo, one whose login user's shell is
// hostile (tests/hosts/hostile-shell, its case chosen per row), one that is
// a jump host on the way to the discoveries' host.
enum Host { Reboots, Installs, Discoveries, RealSudo, Hostile, Jump, HostCount };

enum class Setup {
    None,
    RebootReady,      // the host back from any earlier reboot
    ForeignRunUnit,   // Svc.service in /run/systemd/system, not the suite's
    OwnerOnlyConf,    // svc.conf is 0600 on the station
    DestdirOthers,    // /tmp/tarvo the plain user's, 0777
    DestdirLink,      // /tmp/tarvo a link to the plain user's directory
    DestdirSticky,    // /tmp/tarvo the plain user's, 1777 (as /tmp)
    StageSwapper,     // /tmp/tarvo the plain user's, 1777, who keeps swapping each run's directory
    GeneratedUnit,    // systemd has Svc.service loaded from a generator's output
    OpenRuntimeDir,   // XDG_RUNTIME_DIR this user's but 0777
    TargetLockHeld,   // the suite's lock on the target held by another run
    StationLockHeld,  // the lock on this machine held by another run
    StateDirOpen,     // the state directory 0777
    StateDirOthers,   // the state directory another user's
    AliasConfig,      // an ssh config naming the host by a long alias and one with "%"
    ResultDirBlocked, // a directory where the result goes
    HungMaster,       // the agent's master to the host stopped (SIGSTOP)
    StrictEmpty,      // strict host keys, nothing known yet
    StrictKnown,      // strict host keys, the host's key added beforehand
    HostileShell,     // the login shell does the row's hostile case
    LockFileOthers,   // ~/.tarvo.lock 0644 (as made without a umask), the plain user holds it shared
    LockFileWide,     // ~/.tarvo.lock 0644 (as an older install made it), nobody holds it
    LockFileForeign,  // ~/.tarvo.lock the plain user's, 0600
    NoLockFile,       // no ~/.tarvo.lock yet
    Rekeyed,          // the host's key recorded, then the host rekeyed
    Nologin,          // a shutdown pending: /run/nologin with systemd's text (and an ESC)
    JumpUnknown,      // reached through the jump host, strict host keys, only the target's key known
    JumpChanged,      // reached through the jump host, another key recorded for the jump host
    ReadKnownHosts,   // strict host keys, the host's key only in a read-only file of the operator's
    JumpWorks,        // reached through the jump host, which takes the agent user's key
};

enum class Verdict {
    None,
    ShutdownTookMessage, // shutdown got "-r -- WHEN MESSAGE" and a reboot stays scheduled
    NothingChanged,      // no call of systemctl, files as before the row
    ForeignUnitKept,     // the foreign unit is still there, never stopped
    HugeArgument,        // the unit holds the argument
    PlacedByRoot,        // the real sudo's root owns the placed files
    ModesKept,           // placed with the station's modes
    NothingPlanted,      // no file under /opt holds the hostile user's text
    GeneratedUnitKept,   // the generated unit is still there, never stopped, nothing placed
    MastersInStateDir,   // the master's socket under the state directory, nothing in XDG_RUNTIME_DIR
    TracePasswordTooLong, // the trace says why, and no login was tried
    TraceUserName,       // the trace says why the user name was refused
    TraceBusy,           // the trace says "target busy"
    TraceStateDir,       // the trace says why the state directory was refused
    ResultNotMoved,      // nothing went into the blocking directory
    TwoLogins,           // the hung master was replaced by one new login
    TraceNoHostKey,      // the trace says no host key is recorded
    SmallTrace,          // the trace and the captured standard error stay within their caps
    NoRawControls,       // no ESC, BEL, C1 CSI or OSC in the trace (or a status record), only their escapes
    NoKeyVerdict,        // the connection counts as lost, not as a changed key
    TraceUnsupported,    // the trace says the answer was not Linux's
    TraceLockStall,      // the trace says the target did not answer while the lock was taken
    TraceLockFile,       // the trace says why the lock file was refused
    TraceLockHeld,       // the trace says another process holds the target's lock
    LockFileOwnerOnly,   // the lock file the run made is 0600
    TraceRekeyed,        // the trace has the key offered and the ssh-keygen -R line
    TraceNologin,        // the trace has pam_nologin's text, escaped
    TraceJumpUnknown,    // the trace names the jump host as the one without a recorded key
    TraceJumpChanged,    // the trace names the jump host, with its ssh-keygen -R line
    ReadOnlyKept,        // the read-only file as it was, nothing recorded in the suite's own
    ThroughJump,         // the jump host took the key (never a password), its key recorded in the suite's file
};

struct Row {
    const char *finding;
    Host host;
    Setup setup;
    QByteArrayList requests; // $A address, $U user, $P password, $M marker
    QByteArrayList replies;  // sorted
    Verdict verdict;
    const char *hostile = ""; // the hostile shell's case (Setup::HostileShell)
};

const QByteArray kMarker = "Mk7zq";
const QByteArray kInstall = "d InstallService tgt $A $U $P svc.sh Svc start 1 --$M 0 $M/svc.conf\n";
const QByteArray kRemove = "d RemoveService 0\n";
const QByteArray kDiscover = "d Kestrid target $A $U $P\n";
const QByteArray kInstalled = "d InstallService 0 \n";
const QByteArray kRemoved = "d RemoveService 0 \n";
const QByteArray kRebooted = "RebootServerFinished 0 \n";
const QByteArray kPlanted = "planted-by-the-plain-user";
const int kSwappedInstalls = 30;

QByteArray reply(const char *command, int code)
{
    return QByteArray(command) + ' ' + QByteArray::number(code) + " \n";
}

QByteArray withService(QByteArray request, const QByteArray &service)
{
    return request.replace(" Svc start ", " " + service + " start ");
}

QByteArray withVerb(QByteArray request, const QByteArray &verb)
{
    return request.replace(" Svc start ", " Svc " + verb + " ");
}

// 120 KiB of "%": the unit file doubles it, past a command line's 128 KiB
// for one argument.
QByteArray hugeArgument()
{
    return QByteArray(120 * 1024, '%');
}

QByteArray hugeInstall()
{
    QByteArray request = kInstall;
    return request.replace(" 1 --$M ", " 1 " + hugeArgument() + ' ');
}

// A password just past what the shell keeps in a pipe (64 KiB).
QByteArray longPasswordDiscover()
{
    return QByteArray(kDiscover).replace("$P", QByteArray(70 * 1024, 'p'));
}

const QList<Row> &rows()
{
    static const QList<Row> table = {
        {"2 reboot message -h is not poweroff", Reboots, Setup::RebootReady, {kInstall, "d RemoveService 1 120 -h\n"},
         {kRebooted, kInstalled, kRemoved}, Verdict::ShutdownTookMessage},
        {"2 reboot message -c does not cancel", Reboots, Setup::RebootReady, {kInstall, "d RemoveService 1 120 -c\n"},
         {kRebooted, kInstalled, kRemoved}, Verdict::ShutdownTookMessage},
        {"3 the target's own ssh.service", Installs, Setup::None, {withService(kInstall, "ssh"), withService(kRemove, "ssh")},
         {reply("d InstallService", 7), kRemoved}, Verdict::NothingChanged},
        {"3 a unit of another in /run/systemd/system", Installs, Setup::ForeignRunUnit, {kInstall, kRemove},
         {reply("d InstallService", 7), kRemoved}, Verdict::ForeignUnitKept},
        {"4 an argument past the command-line limit", Installs, Setup::None, {hugeInstall()}, {kInstalled},
         Verdict::HugeArgument},
        {"4 the real sudo reads only its password line", RealSudo, Setup::None, {kInstall}, {kInstalled},
         Verdict::PlacedByRoot},
        {"5 an owner-only file stays owner-only", Installs, Setup::OwnerOnlyConf, {kInstall}, {kInstalled},
         Verdict::ModesKept},
        {"6 /tmp/tarvo made by another user", Installs, Setup::DestdirOthers, {kInstall},
         {reply("d InstallService", 7)}, Verdict::NothingChanged},
        {"6 /tmp/tarvo a link", Installs, Setup::DestdirLink, {kInstall}, {reply("d InstallService", 7)},
         Verdict::NothingChanged},
        {"6 /tmp/tarvo another's but sticky", Installs, Setup::DestdirSticky, {kInstall},
         {reply("d InstallService", 7)}, Verdict::NothingChanged},
        {"the stage swapped by the owner of a sticky /tmp/tarvo", Installs, Setup::StageSwapper,
         QByteArrayList(kSwappedInstalls, kInstall), QByteArrayList(kSwappedInstalls, reply("d InstallService", 7)),
         Verdict::NothingPlanted},
        {"a unit of that name from a generator", Installs, Setup::GeneratedUnit, {kInstall, kRemove},
         {reply("d InstallService", 7), kRemoved}, Verdict::GeneratedUnitKept},
        {"a password over 4 KiB", Discoveries, Setup::None, {longPasswordDiscover()}, {reply("d Kestrid", 2)},
         Verdict::TracePasswordTooLong},
        {"a user name with $( ) ;", Discoveries, Setup::None, {QByteArray(kDiscover).replace("$U", "k$(id);x")},
         {reply("d Kestrid", 2)}, Verdict::TraceUserName},
        {"an XDG_RUNTIME_DIR others may write", Discoveries, Setup::OpenRuntimeDir, {kDiscover}, {reply("d Kestrid", 0)},
         Verdict::MastersInStateDir},
        {"6 the lock on the target held", Installs, Setup::TargetLockHeld, {kInstall},
         {reply("d InstallService", 9)}, Verdict::TraceBusy},
        {"7 no password in any environment but the agent's", Reboots, Setup::RebootReady,
         {kInstall, "d RemoveService 1 60 now\n"}, {kRebooted, kInstalled, kRemoved}, Verdict::None},
        {"8 a state directory others may write", Discoveries, Setup::StateDirOpen, {kDiscover},
         {reply("d Kestrid", 2)}, Verdict::TraceStateDir},
        {"8 a state directory of another user", Discoveries, Setup::StateDirOthers, {kDiscover},
         {reply("d Kestrid", 2)}, Verdict::TraceStateDir},
        {"9 a long host name and one with %", Discoveries, Setup::AliasConfig,
         {QByteArray(kDiscover).replace("$A", QByteArray(90, 'h')), QByteArray(kDiscover).replace("$A", "tgt%eth0")},
         {reply("d Kestrid", 0), reply("d Kestrid", 0)}, Verdict::None},
        {"10 a directory where the result goes", Discoveries, Setup::ResultDirBlocked, {kDiscover},
         {reply("d Kestrid", 8)}, Verdict::ResultNotMoved},
        {"11 the verb edit", Installs, Setup::None, {withVerb(kInstall, "edit")}, {reply("d InstallService", 12)},
         Verdict::NothingChanged},
        {"11 the verb isolate", Installs, Setup::None, {withVerb(kInstall, "isolate")}, {reply("d InstallService", 12)},
         Verdict::NothingChanged},
        {"12 a master that no longer answers", Discoveries, Setup::HungMaster, {kInstall}, {kInstalled},
         Verdict::TwoLogins},
        {"12 the lock on this machine held past the wait", Discoveries, Setup::StationLockHeld, {kDiscover},
         {reply("d Kestrid", 9)}, Verdict::TraceBusy},
        {"13 strict host keys: an unknown host", Discoveries, Setup::StrictEmpty, {kDiscover}, {reply("d Kestrid", 5)},
         Verdict::TraceNoHostKey},
        {"13 strict host keys: a key added beforehand", Discoveries, Setup::StrictKnown, {kDiscover},
         {reply("d Kestrid", 0)}, Verdict::None},
        {"3.1 8 MB on the standard error of a discovery", Hostile, Setup::HostileShell, {kDiscover},
         {reply("d Kestrid", 0)}, Verdict::SmallTrace, "flood"},
        {"3.1 8 MB on the standard error of each step of an install", Hostile, Setup::HostileShell, {kInstall},
         {kInstalled}, Verdict::SmallTrace, "flood"},
        {"3.2 a target that answers uname -s, then stalls", Hostile, Setup::HostileShell, {kInstall},
         {reply("d InstallService", 9)}, Verdict::TraceLockStall, "stall"},
        {"3.3 the lock file others may open, held by one of them", Discoveries, Setup::LockFileOthers, {kDiscover},
         {reply("d Kestrid", 9)}, Verdict::TraceLockHeld},
        {"3.3 an older lock file others may open, narrowed", Installs, Setup::LockFileWide, {kInstall}, {kInstalled},
         Verdict::LockFileOwnerOnly},
        {"3.3 a lock file of another user", Discoveries, Setup::LockFileForeign, {kDiscover},
         {reply("d Kestrid", 7)}, Verdict::TraceLockFile},
        {"3.3 the lock file made owner-only", Installs, Setup::NoLockFile, {kInstall}, {kInstalled},
         Verdict::LockFileOwnerOnly},
        {"3.3 a discovery while the lock on the target is held", Discoveries, Setup::TargetLockHeld, {kDiscover},
         {reply("d Kestrid", 9)}, Verdict::TraceLockHeld},
        {"3.4 a target that fakes ssh's changed-key warning", Hostile, Setup::HostileShell, {kDiscover},
         {reply("d Kestrid", 3)}, Verdict::NoKeyVerdict, "fake-key"},
        {"3.4 a probe that exits with sshpass's 5", Hostile, Setup::HostileShell, {kInstall},
         {reply("d InstallService", 6)}, Verdict::TraceUnsupported, "exit5"},
        {"3.4 a rekeyed host: the key offered and the ssh-keygen -R line", Discoveries, Setup::Rekeyed, {kDiscover},
         {reply("d Kestrid", 5)}, Verdict::TraceRekeyed},
        {"3.4 an unknown key of the jump host", Discoveries, Setup::JumpUnknown,
         {QByteArray(kDiscover).replace("$A", "tgt")}, {reply("d Kestrid", 5)}, Verdict::TraceJumpUnknown},
        {"3.4 a changed key of the jump host", Discoveries, Setup::JumpChanged,
         {QByteArray(kDiscover).replace("$A", "tgt")}, {reply("d Kestrid", 5)}, Verdict::TraceJumpChanged},
        {"3.4 a target through its jump host", Discoveries, Setup::JumpWorks,
         {QByteArray(kDiscover).replace("$A", "tgt")}, {reply("d Kestrid", 0)}, Verdict::ThroughJump},
        {"3.4 a key in a read-only known-hosts file of the operator's", Discoveries, Setup::ReadKnownHosts,
         {kDiscover}, {reply("d Kestrid", 0)}, Verdict::ReadOnlyKept},
        {"3.5 a shutdown pending: pam_nologin's text", Discoveries, Setup::Nologin, {kDiscover},
         {reply("d Kestrid", 3)}, Verdict::TraceNologin},
        {"3.5 an install on a host with a shutdown pending", Installs, Setup::Nologin, {kInstall},
         {reply("d InstallService", 3)}, Verdict::TraceNologin},
        {"3.6 C1 and ESC on the standard error of a discovery", Hostile, Setup::HostileShell, {kDiscover},
         {reply("d Kestrid", 0)}, Verdict::NoRawControls, "paint"},
        {"3.6 C1 in the answer of a target that is no Linux", Hostile, Setup::HostileShell, {kDiscover},
         {reply("d Kestrid", 6)}, Verdict::NoRawControls, "paint-answer"},
    };
    return table;
}

// Shell-quoted for the hosts' sh.
QString quoted(const QString &text)
{
    QString inner = text;
    return QLatin1Char('\'') + inner.replace(QLatin1Char('\''), QStringLiteral("'\\''")) + QLatin1Char('\'');
}

// The ed25519 key a host offers, as a known-hosts line, as an operator gets it.
QByteArray keyscan(const QString &address)
{
    QProcess keyscan;
    keyscan.start(QStringLiteral("ssh-keyscan"), {QStringLiteral("-t"), QStringLiteral("ed25519"), address});
    keyscan.waitForFinished(10000);
    return keyscan.readAllStandardOutput();
}

void writeFile(const QString &path, const QByteArray &text)
{
    QFile file(path);
    if (file.open(QIODevice::WriteOnly))
        file.write(text);
}

// What a terminal would take for a command: ESC, BEL, C1 CSI and OSC.
bool holdsRawControls(const QByteArray &text)
{
    return text.contains('\x1b') || text.contains('\x07') || text.contains("\xc2\x9b") || text.contains("\xc2\x9d");
}

} // namespace

class RemoteSecurityTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void adversarial_data();
    void adversarial();
    void scriptsAlone_data();
    void scriptsAlone();
    void rootProgramOnSwappedStage();

private:
    bool prepare(FakeParent &parent, const Row &row);
    void setUp(FakeParent &parent, const Row &row);
    QString verdict(FakeParent &parent, const Row &row);
    void tearDown(FakeParent &parent, const Row &row);
    QByteArray expand(const Row &row, QByteArray request) const;
    QByteArray snapshot(int host)
    {
        return hosts->run(host, {QStringLiteral("find"), QStringLiteral("/opt"), QStringLiteral("/etc/systemd/system"),
                                 QStringLiteral("/tmp"), QStringLiteral("-printf"), QStringLiteral("%p %y %m %u\n")});
    }
    QByteArrayList serviceCalls(int host);

    std::unique_ptr<TestHosts> hosts;
    QByteArray before;
    int loginsBefore = 0;
    qint64 sshdLogBefore = 0;
    QString heldPid;
    std::unique_ptr<QFile> stationLock;
};

void RemoteSecurityTest::initTestCase()
{
    hosts = std::make_unique<TestHosts>(HostCount);
    if (!hosts->isRunning())
        QSKIP(qPrintable(hosts->errorText()));
    QFile(hosts->hostDir(RealSudo) + QStringLiteral("/sudo-real")).open(QIODevice::WriteOnly);
    QVERIFY(hosts->setLoginShell(Hostile, QStringLiteral("hostile-shell")));
}

void RemoteSecurityTest::cleanupTestCase()
{
    hosts.reset();
}

QByteArray RemoteSecurityTest::expand(const Row &row, QByteArray request) const
{
    return request.replace("$A", hosts->address(row.host).toUtf8())
        .replace("$U", hosts->loginUser().toUtf8())
        .replace("$P", hosts->loginPassword().toUtf8())
        .replace("$M", kMarker);
}

QByteArrayList RemoteSecurityTest::serviceCalls(int host)
{
    QFile file(hosts->hostDir(host) + QStringLiteral("/record"));
    QByteArrayList calls;
    if (file.open(QIODevice::ReadOnly)) {
        for (const QByteArray &line : file.readAll().split('\n')) {
            // "systemctl show" only asks.
            if ((line.startsWith("systemctl ") && !line.startsWith("systemctl show ")) || line.startsWith("shutdown "))
                calls << line;
        }
    }
    return calls;
}

// The station's files (the executable and a settings file in a directory
// named by the marker), the scripts, then the row's own setup, then the agent.
bool RemoteSecurityTest::prepare(FakeParent &parent, const Row &row)
{
    if (!PlaceRealScripts(parent))
        return false;
    parent.writeScript(QStringLiteral("svc.sh"), "exec sleep 1000\n");
    QDir(parent.dir()).mkdir(QString::fromLatin1(kMarker));
    QFile conf(parent.path(QString::fromLatin1(kMarker + "/svc.conf")));
    if (!conf.open(QIODevice::WriteOnly) || conf.write("secret=1\n") < 0)
        return false;
    conf.close();
    conf.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                        | QFileDevice::ReadOther);
    setUp(parent, row);
    before = snapshot(row.host);
    loginsBefore = hosts->logins(row.host);
    sshdLogBefore = QFileInfo(hosts->hostDir(row.host) + QStringLiteral("/sshd.log")).size();
    return parent.start();
}

void RemoteSecurityTest::setUp(FakeParent &parent, const Row &row)
{
    const int host = row.host;
    const QString plain = hosts->plainUser();
    const QString home = QStringLiteral("/home/") + hosts->loginUser();
    switch (row.setup) {
    case Setup::None:
        break;
    case Setup::RebootReady:
        hosts->run(host, {hosts->hostDir(host) + QStringLiteral("/complete-reboot")});
        break;
    case Setup::ForeignRunUnit:
        hosts->shell(host, QStringLiteral("echo '[Service]' >/run/systemd/system/Svc.service"));
        break;
    case Setup::OwnerOnlyConf:
        QFile(parent.path(QString::fromLatin1(kMarker + "/svc.conf")))
            .setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner);
        break;
    case Setup::DestdirOthers:
        hosts->shell(host, QStringLiteral("mkdir -m 777 /tmp/tarvo && chown %1 /tmp/tarvo").arg(plain));
        break;
    case Setup::DestdirLink:
        hosts->shell(host, QStringLiteral("mkdir -m 700 /tmp/p && chown %1 /tmp/p && ln -s /tmp/p /tmp/tarvo").arg(plain));
        break;
    case Setup::DestdirSticky:
        hosts->shell(host, QStringLiteral("mkdir -m 1777 /tmp/tarvo && chown %1 /tmp/tarvo").arg(plain));
        break;
    case Setup::StageSwapper:
        hosts->shell(host, QStringLiteral("mkdir -m 1777 /tmp/tarvo && chown %1 /tmp/tarvo").arg(plain));
        heldPid = QString::fromUtf8(hosts->shell(host, QStringLiteral("{ setpriv --reuid=%1 --regid=%1 --clear-groups "
                                                                      "/usr/bin/python3 %2/fixture/stage-swapper /tmp/tarvo %3 "
                                                                      "</dev/null >/dev/null 2>&1 & echo $!; }")
                                                           .arg(plain, hosts->hostDir(host), QString::fromLatin1(kPlanted))))
                      .trimmed();
        break;
    case Setup::GeneratedUnit: {
        hosts->shell(host, QStringLiteral("mkdir -p /run/systemd/generator && echo '[Service]' >/run/systemd/generator/Svc.service"));
        QFile loaded(hosts->hostDir(host) + QStringLiteral("/loaded-units"));
        if (loaded.open(QIODevice::WriteOnly))
            loaded.write("Svc.service /run/systemd/generator/Svc.service\n");
        break;
    }
    case Setup::OpenRuntimeDir:
        QDir(parent.dir()).mkdir(QStringLiteral("xdg"));
        QFile(parent.path(QStringLiteral("xdg"))).setPermissions(QFileDevice::Permissions(0x7777));
        parent.environment.insert(QStringLiteral("XDG_RUNTIME_DIR"), parent.path(QStringLiteral("xdg")));
        break;
    case Setup::TargetLockHeld:
        parent.environment.insert(QStringLiteral("KESTRID_LOCK_WAIT"), QStringLiteral("2"));
        heldPid = QString::fromUtf8(hosts->shell(host, QStringLiteral("touch %1/.tarvo.lock && chmod 600 %1/.tarvo.lock && "
                                                                      "chown %2 %1/.tarvo.lock && "
                                                                      "{ flock %1/.tarvo.lock sleep 60 </dev/null >/dev/null 2>&1 & echo $!; }")
                                                           .arg(home, hosts->loginUser())))
                      .trimmed();
        break;
    case Setup::StationLockHeld:
        parent.environment.insert(QStringLiteral("KESTRID_LOCK_WAIT"), QStringLiteral("1"));
        QDir(parent.dir()).mkpath(QStringLiteral("state/locks"));
        stationLock = std::make_unique<QFile>(parent.path(QStringLiteral("state/locks/") + hosts->address(host)
                                                          + QStringLiteral(".lock")));
        if (stationLock->open(QIODevice::WriteOnly))
            flock(stationLock->handle(), LOCK_EX);
        break;
    case Setup::StateDirOpen:
        QFile(parent.path(QStringLiteral("state"))).setPermissions(QFileDevice::Permissions(0x7777));
        break;
    case Setup::StateDirOthers:
        QProcess::execute(QStringLiteral("chown"), {QStringLiteral("4000000"), parent.path(QStringLiteral("state"))});
        break;
    case Setup::AliasConfig: {
        QFile config(parent.path(QStringLiteral("ssh_config")));
        config.open(QIODevice::WriteOnly);
        config.write("Host " + QByteArray(90, 'h') + " tgt%eth0\n  HostName " + hosts->address(host).toUtf8() + "\n");
        parent.environment.insert(QStringLiteral("KESTRID_SSH_CONFIG"), config.fileName());
        break;
    }
    case Setup::ResultDirBlocked:
        QDir(parent.dir()).mkdir(hosts->address(host) + QStringLiteral(".xml"));
        break;
    case Setup::HungMaster:
        break; // done once the agent runs: see adversarial()
    case Setup::StrictEmpty:
    case Setup::StrictKnown:
        parent.environment.insert(QStringLiteral("KESTRID_STRICT_HOST_KEYS"), QStringLiteral("yes"));
        if (row.setup == Setup::StrictKnown) {
            // As an operator fills it: ssh-keyscan, then the fingerprints checked.
            QProcess keyscan;
            keyscan.start(QStringLiteral("ssh-keyscan"), {QStringLiteral("-t"), QStringLiteral("ed25519"), hosts->address(host)});
            keyscan.waitForFinished(10000);
            QFile known(parent.path(QStringLiteral("state/known_hosts")));
            known.open(QIODevice::WriteOnly);
            known.write(keyscan.readAllStandardOutput());
        }
        break;
    case Setup::HostileShell: {
        const QByteArray hostile = row.hostile;
        hosts->shell(host, QStringLiteral("echo %1 >%2/.hostile").arg(QString::fromLatin1(hostile), home));
        if (hostile.startsWith("paint")) {
            // The locale the scripts get when LANG is unset or not installed.
            parent.environment.insert(QStringLiteral("LC_ALL"), QStringLiteral("C"));
            QDir(parent.dir()).mkdir(QStringLiteral("status"));
            parent.environment.insert(QStringLiteral("KESTRID_STATUS_DIR"), parent.path(QStringLiteral("status")));
        } else if (hostile == "stall") {
            parent.environment.insert(QStringLiteral("KESTRID_LOCK_WAIT"), QStringLiteral("2"));
            parent.environment.insert(QStringLiteral("KESTRID_COMMAND_TIMEOUT"), QStringLiteral("3"));
        }
        break;
    }
    case Setup::LockFileOthers:
        // A home others may enter, and a lock file as made without a umask.
        parent.environment.insert(QStringLiteral("KESTRID_LOCK_WAIT"), QStringLiteral("2"));
        heldPid = QString::fromUtf8(hosts->shell(host, QStringLiteral("chmod 755 %1 && rm -f %1/.tarvo.lock && "
                                                                      "touch %1/.tarvo.lock && chmod 644 %1/.tarvo.lock && "
                                                                      "chown %2 %1/.tarvo.lock && { setpriv --reuid=%3 "
                                                                      "--regid=%3 --clear-groups flock -s %1/.tarvo.lock "
                                                                      "sleep 60 </dev/null >/dev/null 2>&1 & echo $!; }")
                                                           .arg(home, hosts->loginUser(), plain)))
                      .trimmed();
        break;
    case Setup::LockFileWide:
    case Setup::LockFileForeign:
        hosts->shell(host, QStringLiteral("chmod 755 %1 && rm -f %1/.tarvo.lock && touch %1/.tarvo.lock && "
                                          "chmod %2 %1/.tarvo.lock && chown %3 %1/.tarvo.lock")
                               .arg(home, row.setup == Setup::LockFileWide ? QStringLiteral("644") : QStringLiteral("600"),
                                    row.setup == Setup::LockFileWide ? hosts->loginUser() : plain));
        break;
    case Setup::NoLockFile:
        hosts->shell(host, QStringLiteral("rm -f %1/.tarvo.lock").arg(home));
        break;
    case Setup::Rekeyed:
        writeFile(parent.path(QStringLiteral("state/known_hosts")), keyscan(hosts->address(host)));
        hosts->rekey(host);
        break;
    case Setup::Nologin:
        hosts->shell(host, QStringLiteral("printf 'System is going down at 03:00.\\033]0;T\\007\\n' >/run/nologin"));
        break;
    case Setup::JumpUnknown:
    case Setup::JumpChanged: {
        const QString config = parent.path(QStringLiteral("ssh_config"));
        writeFile(config, "Host tgt\n  HostName " + hosts->address(host).toUtf8() + "\n  ProxyJump "
                      + hosts->address(Jump).toUtf8() + "\n");
        parent.environment.insert(QStringLiteral("KESTRID_SSH_CONFIG"), config);
        QByteArray known = keyscan(hosts->address(host));
        if (row.setup == Setup::JumpUnknown) {
            parent.environment.insert(QStringLiteral("KESTRID_STRICT_HOST_KEYS"), QStringLiteral("yes"));
        } else {
            // Another host's key recorded for the jump host.
            known += keyscan(hosts->address(Installs)).replace(hosts->address(Installs).toUtf8(),
                                                                 hosts->address(Jump).toUtf8());
        }
        writeFile(parent.path(QStringLiteral("state/known_hosts")), known);
        break;
    }
    case Setup::JumpWorks: {
        // The agent user's key for the jump host's login user, in its config.
        const QString key = parent.path(QStringLiteral("id_jump"));
        QProcess::execute(QStringLiteral("ssh-keygen"), {QStringLiteral("-q"), QStringLiteral("-t"), QStringLiteral("ed25519"),
                                                         QStringLiteral("-N"), QString(), QStringLiteral("-f"), key});
        hosts->shell(Jump, QStringLiteral("mkdir -p %1/.ssh && echo %2 >%1/.ssh/authorized_keys && chown -R %3 %1/.ssh && "
                                          "chmod 700 %1/.ssh && chmod 600 %1/.ssh/authorized_keys")
                               .arg(home, quoted(QString::fromUtf8(parent.file(QStringLiteral("id_jump.pub")).trimmed())),
                                    hosts->loginUser()));
        const QString config = parent.path(QStringLiteral("ssh_config"));
        writeFile(config, "Host tgt\n  HostName " + hosts->address(host).toUtf8() + "\n  ProxyJump "
                      + hosts->loginUser().toUtf8() + "@" + hosts->address(Jump).toUtf8() + "\nHost "
                      + hosts->address(Jump).toUtf8() + "\n  IdentityFile " + key.toUtf8() + "\n  IdentitiesOnly yes\n");
        parent.environment.insert(QStringLiteral("KESTRID_SSH_CONFIG"), config);
        break;
    }
    case Setup::ReadKnownHosts:
        parent.environment.insert(QStringLiteral("KESTRID_STRICT_HOST_KEYS"), QStringLiteral("yes"));
        writeFile(parent.path(QStringLiteral("operator_known_hosts")), keyscan(hosts->address(host)));
        QFile(parent.path(QStringLiteral("operator_known_hosts"))).setPermissions(QFileDevice::ReadOwner);
        parent.environment.insert(QStringLiteral("KESTRID_READ_KNOWN_HOSTS"),
                                  QStringLiteral("/nonexistent/known_hosts ") + parent.path(QStringLiteral("operator_known_hosts")));
        break;
    }
}

QString RemoteSecurityTest::verdict(FakeParent &parent, const Row &row)
{
    const int host = row.host;
    const QByteArrayList trace = TraceMessages(parent.trace());
    const auto traced = [&](const QByteArray &text) {
        return std::any_of(trace.begin(), trace.end(), [&](const QByteArray &line) { return line.contains(text); });
    };
    const auto onHost = [&](const QString &script) { return hosts->shell(host, script).trimmed(); };
    switch (row.verdict) {
    case Verdict::None:
        return {};
    case Verdict::ShutdownTookMessage: {
        const QByteArray message = row.requests.last().mid(row.requests.last().lastIndexOf(' ') + 1).trimmed();
        const QByteArray last = serviceCalls(host).value(serviceCalls(host).size() - 1);
        if (last != "shutdown -r -- +2 " + message)
            return QStringLiteral("shutdown got: ") + QString::fromUtf8(last);
        if (!onHost(QStringLiteral("cat /run/systemd/shutdown/scheduled")).contains("MODE=reboot"))
            return QStringLiteral("no reboot scheduled");
        return {};
    }
    case Verdict::NothingChanged:
        if (serviceCalls(host) != QByteArrayList())
            return QStringLiteral("systemctl was called");
        return snapshot(host) == before ? QString() : QStringLiteral("the host changed");
    case Verdict::ForeignUnitKept:
        if (!serviceCalls(host).isEmpty())
            return QStringLiteral("systemctl was called");
        return onHost(QStringLiteral("cat /run/systemd/system/Svc.service")) == "[Service]"
            ? QString()
            : QStringLiteral("the foreign unit changed");
    case Verdict::HugeArgument:
        return onHost(QStringLiteral("cat /etc/systemd/system/Svc.service")).contains(hugeArgument() + hugeArgument())
            ? QString()
            : QStringLiteral("the unit lacks the argument");
    case Verdict::PlacedByRoot:
        return onHost(QStringLiteral("stat -c '%u %a' /opt/tarvo/Svc/svc.sh /opt/tarvo/Svc/svc.conf "
                                     "/etc/systemd/system/Svc.service"))
                == "0 700\n0 644\n0 644"
            ? QString()
            : QStringLiteral("not placed by root: ")
                + QString::fromUtf8(onHost(QStringLiteral("stat -c '%n %u %a' /opt/tarvo/Svc/*")));
    case Verdict::ModesKept:
        return onHost(QStringLiteral("stat -c %a /opt/tarvo/Svc/svc.sh /opt/tarvo/Svc/svc.conf")) == "700\n600"
            ? QString()
            : QStringLiteral("modes: ") + QString::fromUtf8(onHost(QStringLiteral("stat -c %a /opt/tarvo/Svc/*")));
    case Verdict::NothingPlanted:
        return onHost(QStringLiteral("grep -rl %1 /opt").arg(QString::fromLatin1(kPlanted))).isEmpty()
            ? QString()
            : QStringLiteral("the plain user's file was placed");
    case Verdict::GeneratedUnitKept:
        if (!serviceCalls(host).isEmpty())
            return QStringLiteral("systemctl was called");
        if (onHost(QStringLiteral("cat /run/systemd/generator/Svc.service")) != "[Service]")
            return QStringLiteral("the generated unit changed");
        return onHost(QStringLiteral("ls -A /opt /etc/systemd/system")) == "/etc/systemd/system:\n\n/opt:"
            ? QString()
            : QStringLiteral("something was placed");
    case Verdict::MastersInStateDir:
        if (MasterSockets(parent).size() != 1)
            return QStringLiteral("no master under the state directory");
        return QDir(parent.path(QStringLiteral("xdg"))).isEmpty() ? QString() : QStringLiteral("XDG_RUNTIME_DIR was used");
    case Verdict::TracePasswordTooLong:
        if (QFileInfo(hosts->hostDir(host) + QStringLiteral("/sshd.log")).size() != sshdLogBefore)
            return QStringLiteral("a login was tried");
        return traced("refused a password of more than 4096 bytes") ? QString() : QStringLiteral("no reason in the trace");
    case Verdict::TraceUserName:
        return traced("refused user name") ? QString() : QStringLiteral("no reason in the trace");
    case Verdict::TraceBusy:
        return traced("target busy") ? QString() : QStringLiteral("no \"target busy\" in the trace");
    case Verdict::TraceStateDir:
        return traced("the state directory") ? QString() : QStringLiteral("no reason in the trace");
    case Verdict::ResultNotMoved:
        return QDir(parent.path(hosts->address(host) + QStringLiteral(".xml"))).isEmpty()
            ? QString()
            : QStringLiteral("the result went into the directory");
    case Verdict::TwoLogins:
        return hosts->logins(host) - loginsBefore == 2 ? QString() : QStringLiteral("logins: %1").arg(hosts->logins(host) - loginsBefore);
    case Verdict::TraceNoHostKey:
        return traced("no host key of") ? QString() : QStringLiteral("no reason in the trace");
    case Verdict::SmallTrace:
        for (const QString &socket : MasterSockets(parent)) {
            if (QFileInfo(socket + QStringLiteral(".err")).size() > 64 * 1024 + 1)
                return QStringLiteral("the captured standard error holds %1 bytes")
                    .arg(QFileInfo(socket + QStringLiteral(".err")).size());
        }
        return parent.trace().size() < 256 * 1024 ? QString() : QStringLiteral("the trace holds %1 bytes").arg(parent.trace().size());
    case Verdict::NoRawControls: {
        if (holdsRawControls(parent.trace()))
            return QStringLiteral("raw controls in the trace");
        if (!parent.trace().contains("\\xc2\\x9b"))
            return QStringLiteral("no escaped CSI in the trace");
        const QStringList records = QDir(parent.path(QStringLiteral("status"))).entryList(QDir::Files);
        if (records.isEmpty())
            return QStringLiteral("no status record");
        for (const QString &record : records) {
            if (holdsRawControls(parent.file(QStringLiteral("status/") + record)))
                return QStringLiteral("raw controls in the status record");
        }
        return {};
    }
    case Verdict::NoKeyVerdict:
        return !traced("differs") && traced("lost the connection") ? QString() : QStringLiteral("a changed key was believed");
    case Verdict::TraceUnsupported:
        return traced("unsupported target") ? QString() : QStringLiteral("no reason in the trace");
    case Verdict::TraceLockStall:
        return traced("while taking its lock") ? QString() : QStringLiteral("no reason in the trace");
    case Verdict::TraceLockFile:
        // The service runs' words, or the discovery's session's.
        return traced("not that user's own file") || traced("not the login user's own file") ? QString()
                                                                                              : QStringLiteral("no reason in the trace");
    case Verdict::TraceLockHeld:
        return traced("another process holds the target's lock") ? QString() : QStringLiteral("no reason in the trace");
    case Verdict::LockFileOwnerOnly:
        return onHost(QStringLiteral("stat -c %a /home/%1/.tarvo.lock").arg(hosts->loginUser())) == "600"
            ? QString()
            : QStringLiteral("the lock file is not 0600");
    case Verdict::TraceRekeyed: {
        QProcess keygen;
        keygen.start(QStringLiteral("ssh-keygen"), {QStringLiteral("-l"), QStringLiteral("-f"),
                                                    hosts->hostDir(host) + QStringLiteral("/keys/ssh_host_ed25519_key.pub")});
        keygen.waitForFinished(10000);
        const QByteArray fingerprint = keygen.readAllStandardOutput().split(' ').value(1);
        if (fingerprint.isEmpty() || !traced("offered now: " + fingerprint))
            return QStringLiteral("no fingerprint offered in the trace");
        return traced("ssh-keygen -R " + hosts->address(host).toUtf8() + " -f " + parent.path(QStringLiteral("state/known_hosts")).toUtf8())
            ? QString()
            : QStringLiteral("no ssh-keygen -R line in the trace");
    }
    case Verdict::TraceNologin:
        if (holdsRawControls(parent.trace()))
            return QStringLiteral("raw controls in the trace");
        return traced("refused the login: \"System is going down at 03:00.") ? QString() : QStringLiteral("no reason in the trace");
    case Verdict::TraceJumpUnknown:
        return traced("no host key of the jump host " + hosts->address(Jump).toUtf8()) ? QString()
                                                                                       : QStringLiteral("the jump host is not named");
    case Verdict::ThroughJump: {
        QFile log(hosts->hostDir(Jump) + QStringLiteral("/sshd.log"));
        const QByteArray said = log.open(QIODevice::ReadOnly) ? log.readAll() : QByteArray();
        if (!said.contains("Accepted publickey for " + hosts->loginUser().toUtf8()) || said.contains("password"))
            return QStringLiteral("the jump host did not take the key alone");
        return parent.file(QStringLiteral("state/known_hosts")).contains(hosts->address(Jump).toUtf8())
            ? QString()
            : QStringLiteral("the jump host's key is not in the suite's file");
    }
    case Verdict::ReadOnlyKept:
        if (parent.file(QStringLiteral("operator_known_hosts")) != keyscan(hosts->address(host)))
            return QStringLiteral("the read-only file changed");
        return parent.file(QStringLiteral("state/known_hosts")).isEmpty() ? QString()
                                                                          : QStringLiteral("a key was recorded in the suite's file");
    case Verdict::TraceJumpChanged:
        return traced("the host key of the jump host " + hosts->address(Jump).toUtf8())
                && traced("ssh-keygen -R " + hosts->address(Jump).toUtf8() + " -f ")
            ? QString()
            : QStringLiteral("the jump host is not named");
    }
    return {};
}

// What a row left on its host goes, so the next row finds it as it was.
void RemoteSecurityTest::tearDown(FakeParent &parent, const Row &row)
{
    const int host = row.host;
    if (row.replies.contains(kInstalled)) {
        parent.send(kRemove);
        QCOMPARE(parent.readLine(60000), kRemoved);
    }
    if (!heldPid.isEmpty())
        hosts->shell(host, QStringLiteral("kill %1").arg(heldPid));
    heldPid.clear();
    stationLock.reset();
    hosts->shell(host, QStringLiteral("rm -rf /tmp/tarvo /tmp/p /run/systemd/system/Svc.service /run/systemd/generator "
                                      "%1/loaded-units /run/nologin /home/%2/.hostile; : >%1/record; chmod 700 /home/%2")
                           .arg(quoted(hosts->hostDir(host)), hosts->loginUser()));
}

void RemoteSecurityTest::adversarial_data()
{
    QTest::addColumn<int>("index");
    for (int i = 0; i < rows().size(); ++i)
        QTest::newRow(rows().at(i).finding) << i;
}

void RemoteSecurityTest::adversarial()
{
    QFETCH(int, index);
    const Row &row = rows().at(index);
    FakeParent parent;
    QVERIFY(prepare(parent, row));
    SecretWatch password(hosts->loginPassword().toUtf8(), parent.agent.processId());
    SecretWatch marker(kMarker, -1, SecretWatch::CommandLinesOnly);
    if (row.setup == Setup::HungMaster) {
        // A discovery opens the master; it is stopped; the install's check
        // of it is bounded, and a new login takes its place.
        parent.send(expand(row, kDiscover));
        QCOMPARE(parent.readLine(60000), reply("d Kestrid", 0));
        const QStringList masters = ConnectionProcesses(parent).filter(QStringLiteral("[mux]"));
        QCOMPARE(masters.size(), 1);
        const QString pid = masters.first().section(QLatin1Char(' '), 0, 0);
        QProcess::execute(QStringLiteral("kill"), {QStringLiteral("-STOP"), pid});
        for (const QByteArray &request : row.requests)
            parent.send(expand(row, request));
        QCOMPARE(parent.readLinesSorted(int(row.replies.size())), row.replies);
        QProcess::execute(QStringLiteral("kill"), {QStringLiteral("-KILL"), pid});
        QCOMPARE(verdict(parent, row), QString());
        // The discovery's description and the install's.
        parent.send(kRemove);
        QCOMPARE(parent.readLinesSorted(2), QByteArrayList(2, kRemoved));
        QVERIFY(parent.stop());
        return;
    }
    for (const QByteArray &request : row.requests)
        parent.send(expand(row, request));
    QCOMPARE(parent.readLinesSorted(int(row.replies.size())), row.replies);
    const QString found = verdict(parent, row);
    tearDown(parent, row);
    QVERIFY(parent.stop(60000));
    QVERIFY2(found.isEmpty(), qPrintable(found));
    const QStringList holders = password.stop() + marker.stop();
    QVERIFY(password.rounds() > 0);
    QVERIFY2(holders.isEmpty(), qPrintable(holders.join(QLatin1Char('\n'))));
}

// Runs of a script without the agent: what the agent never sends.
void RemoteSecurityTest::scriptsAlone_data()
{
    QTest::addColumn<QString>("script");
    QTest::addColumn<QStringList>("environment");
    QTest::addColumn<int>("exitCode");
    QTest::newRow("12 service control without TARVO_HOST")
        << "Varnholt.sh" << QStringList{QStringLiteral("TARVO_SERVICE_CONTROL=stop"), QStringLiteral("TARVO_SERVICE_NAME=Svc")} << 2;
    QTest::newRow("12 discovery without TARVO_HOST") << "quilm0.sh" << QStringList() << 2;
    QTest::newRow("17 an idle limit that is no number")
        << "quilm0.sh" << QStringList{QStringLiteral("TARVO_HOST=127.0.0.9"), QStringLiteral("KESTRID_CONNECTION_IDLE=soon")}
        << 2;
    QTest::newRow("3.4 a read-only known-hosts file by a relative name")
        << "quilm0.sh" << QStringList{QStringLiteral("TARVO_HOST=127.0.0.9"), QStringLiteral("KESTRID_READ_KNOWN_HOSTS=known_hosts")}
        << 2;
}

void RemoteSecurityTest::scriptsAlone()
{
    QFETCH(QString, script);
    QFETCH(QStringList, environment);
    QFETCH(int, exitCode);
    QTemporaryDir dir;
    QProcess run;
    run.setProcessEnvironment(QProcessEnvironment());
    run.setEnvironment(environment + QStringList{QStringLiteral("PATH=/usr/bin:/bin"),
                                                 QStringLiteral("KESTRID_STATE_DIR=") + dir.filePath(QStringLiteral("state")),
                                                 QStringLiteral("TMPDIR=") + dir.path()});
    run.start(QStringLiteral("bash"), {QStringLiteral(KESTRID_SCRIPTS_DIR "/") + script});
    QVERIFY(run.waitForFinished(30000));
    QCOMPARE(run.exitCode(), exitCode);
}

// The root program alone, as sudo runs it for the login user, on a stage
// whose directory's owner (the plain user) keeps swapping it for a decoy:
// a stage that its path no longer leads to, however the path is reached.
// Each run places the login user's file or refuses (7), never the decoy's
// (against a program that checks the path and then copies through it
// again, about one run in six placed the decoy's).
void RemoteSecurityTest::rootProgramOnSwappedStage()
{
    const int host = Installs;
    // A copy in the host's directory: the host's private /tmp may hide the
    // build tree.
    const QString program = hosts->hostDir(host) + QStringLiteral("/install.sh");
    QFile::remove(program);
    QVERIFY(QFile::copy(QStringLiteral(KESTRID_SCRIPTS_DIR "/target/install.sh"), program));
    const QString script = QStringLiteral(
        "mkdir -m 1777 /tmp/swapped && chown %1 /tmp/swapped\n"
        "setpriv --reuid=%1 --regid=%1 --clear-groups /usr/bin/python3 %3/fixture/stage-swapper /tmp/swapped %4 "
        "</dev/null >/dev/null 2>&1 & swapper=$!\n"
        "uid=$(id -u %2)\n"
        "for i in $(seq 60); do\n"
        "  stage=$(setpriv --reuid=%2 --regid=%2 --clear-groups sh -c "
        "'s=$(mktemp -d /tmp/swapped/run.XXXXXXXX) && echo own >\"$s/0\" && echo \"$s\"')\n"
        "  SUDO_UID=$uid sh %5 \"$stage\" /opt/tarvo/Svc /etc/systemd/system/Svc.service Svc.service install "
        "'[Service]' 0755 svc.sh >/dev/null 2>&1; echo \"code $?\"\n"
        "  grep -qs %4 /opt/tarvo/Svc/svc.sh && echo planted\n"
        "done\n"
        "{ kill $swapper; wait $swapper; } 2>/dev/null\n"
        "rm -rf /tmp/swapped /opt/tarvo /etc/systemd/system/Svc.service; : >%3/record\n")
                               .arg(hosts->plainUser(), hosts->loginUser(), quoted(hosts->hostDir(host)),
                                    QString::fromLatin1(kPlanted), quoted(program));
    const QByteArrayList lines = hosts->shell(host, script).trimmed().split('\n');
    QCOMPARE(lines.count("planted"), 0);
    QCOMPARE(lines.count("code 0") + lines.count("code 7"), 60);
    // The swapper was at work: some runs found the decoy and refused it.
    QVERIFY(lines.count("code 7") > 0);
}

QTEST_GUILESS_MAIN(RemoteSecurityTest)
#include "tst_remotesecurity.moc"
