// The console seen from outside, in script mode, against the real agent
// with fake sibling scripts (and against fake agents where the agent must
// misbehave): which reply ends each command of the protocol, the exit
// status and what stops a script, the end of input, an agent that does not
// connect or dies, raw lines passed byte for byte, the facts of a
// discovery and how targets and uptimes are shown, the machine-readable
// output, the followed trace, the password sources and usage errors.
#include "consolerun.h"

#include "Common/buildsettings.h"
#include "Common/protocol.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QStandardPaths>
#include <QTest>

#include <algorithm>
#include <iterator>
#include <pwd.h>
#include <unistd.h>

namespace {

// Discovery: fails for 10.0.0.9, else writes a result document where the
// console asked for it; slow enough that a console that did not wait for
// the final reply would be caught sending the next command first.
// Like the real scripts, it leaves a status record, so that replies of
// side-by-side runs are told apart.
const QByteArray kDiscoveryScript =
    "record() {\n"
    "  printf 'target=%s@%s:22\\nstep=discovery\\ncode=%s\\nreason=%s\\nended=%s\\n' \"$TARVO_USER\" \"$TARVO_HOST\" "
    "\"$1\" \"$2\" \"$(date +%s.%N)\" > \"$KESTRID_STATUS_DIR/.$$\"\n"
    "  mv \"$KESTRID_STATUS_DIR/.$$\" \"$KESTRID_STATUS_DIR/$$.status\"\n"
    "}\n"
    "cat /proc/$$/environ > env.discovery\n"
    "[ \"$TARVO_HOST\" = 10.0.0.9 ] && { record 6 'quilm0.sh: no such target'; exit 6; }\n"
    "sleep 0.2\n"
    "uptime=$(cat uptime 2>/dev/null || echo 277200)\n"
    "printf '<host><os_name>Debian &amp; friends</os_name><kernel_release>6.1.0</kernel_release>"
    "<cpu_count>15</cpu_count><memory_kib>16318004</memory_kib><uptime_seconds>%s</uptime_seconds>"
    "<os_id_like></os_id_like></host>' \"$uptime\" > \"$KESTRID_RESULT_DIR/$TARVO_FILE4\"\n"
    "record 0 ''\n"
    "exit 0\n";
// Control script: the install of service Fails exits 3, of Signalled as a
// run ended by SIGTERM; the removal of service NoSystemd 11 (a target
// without systemd); the reboot reply comes last; the shutdown check
// confirms at once, so the stop is quick.
const QByteArray kControlScript =
    "case \"$TARVO_SERVICE_CONTROL\" in\n"
    "checkservice) exit 77 ;;\n"
    "reboot) sleep 0.3; exit 0 ;;\n"
    "stop) [ \"$TARVO_SERVICE_NAME\" = NoSystemd ] && exit 11 ;;\n"
    "esac\n"
    "cat /proc/$$/environ > env.install\n"
    "[ \"$TARVO_SERVICE_NAME\" = Fails ] && exit 3\n"
    "[ \"$TARVO_SERVICE_NAME\" = Signalled ] && exit 143\n"
    "exit 0\n";

// The last two lines of a session's exchange: the console asks the agent to stop and the agent
// confirms. Tests append this pair to what a row expects, so a console that left its agent
// running, or sent something after the stop, fails the comparison. A row therefore lists its own
// commands and replies and leaves the stop out.
const QByteArrayList kStopped = {"-> i stop", "<- i stop 0"};

// A hostile target's discovery, as the scripts would pass it on: it
// prints a title change (OSC, ESC ... BEL), a C1 CSI and a byte that is
// not UTF-8 (the agent traces them), fails for 10.0.0.9 with such a
// reason, else leaves a document whose facts hold C1 controls.
const QByteArray kHostileDiscovery =
    "record() {\n"
    "  printf 'target=%s@%s:22\\nstep=discovery\\ncode=%s\\nreason=%s\\nended=%s\\n' \"$TARVO_USER\" \"$TARVO_HOST\" "
    "\"$1\" \"$2\" \"$(date +%s.%N)\" > \"$KESTRID_STATUS_DIR/.$$\"\n"
    "  mv \"$KESTRID_STATUS_DIR/.$$\" \"$KESTRID_STATUS_DIR/$$.status\"\n"
    "}\n"
    "printf 'painted \\033]0;TITLE\\007 \\302\\23331m \\377\\n'\n"
    "if [ \"$TARVO_HOST\" = 10.0.0.9 ]; then\n"
    "  record 3 \"$(printf 'ssh: \\033]0;TITLE\\007 \\302\\2332J \\033[5m')\"; exit 3\n"
    "fi\n"
    "printf '<host><os_name>Deb\\302\\23331mian</os_name><kernel_release>6.1\\302\\2350;T\\302\\234</kernel_release>"
    "<cpu_count>2</cpu_count></host>' > \"$KESTRID_RESULT_DIR/$TARVO_FILE4\"\n"
    "record 0 ''\n";

// Where `text` holds a control character (but a line feed or a tab), DEL,
// a C1 control or a byte that is not UTF-8, as a terminal would take it;
// -1 when nowhere.
qsizetype rawControlAt(const QByteArray &text)
{
    // The outer test picks suspect bytes, the inner one drops continuation bytes of ordinary
    // characters. A byte from 0x80 to 0x9f is a C1 control when 0xc2 precedes it, or is taken as
    // one at the very start. So in "\xc2\x9b" the index of 0x9b is returned, while U+201B, bytes
    // e2 80 9b, passes: 80 follows e2 and 9b follows 80. 0xff occurs nowhere in UTF-8 and is
    // reported wherever it stands.
    for (qsizetype at = 0; at < text.size(); ++at) {
        // The cast matters where char is signed: 0x9b would be a negative number there, below
        // 0x20, and would be taken for a plain control character instead of reaching the C1 range
        // test.
        const uchar byte = uchar(text.at(at));
        if ((byte < 0x20 && byte != '\n' && byte != '\t') || byte == 0x7f || (byte >= 0x80 && byte <= 0x9f)
            || byte == 0xff)
            if (byte < 0x80 || at == 0 || uchar(text.at(at - 1)) == 0xc2 || byte == 0xff)
                return at;
    }
    // Callers test for a negative result, since 0 is a valid position: a control in the first
    // byte.
    return -1;
}

// The files the installs name, in the console's current directory.
void writeInstallFiles(ConsoleRun &run)
{
    // Installs look for the named file before they send a line, as the row about a missing EXE
    // shows, so these must exist even where the agent has no script to run. Their content does not
    // matter: the fake control script never opens or runs them.
    for (const char *name : {"a.exe", "f1", "f2"})
        run.writeFile(QString::fromLatin1(name), "#!/bin/sh\n");
}

// Puts both fake scripts under the names the agent starts: the first answers discoveries, the
// second installs, removals and reboots. A test that leaves this call out gets the agent's own
// "Unable to start" replies instead, which some rows want.
void writeScripts(ConsoleRun &run)
{
    run.writeScript(QStringLiteral("quilm0.sh"), kDiscoveryScript);
    run.writeScript(QStringLiteral("Varnholt.sh"), kControlScript);
    // Included here so that a test with the fake scripts can also write install commands that name
    // a.exe, f1 or f2 without further preparation.
    writeInstallFiles(run);
}

// The value of `name` in a recorded environment block; null when absent.
QByteArray recorded(const ConsoleRun &run, const QString &file, const QByteArray &name)
{
    // The block is a copy of /proc/PID/environ, made by the script as it ran: entries of the form
    // NAME=value, each ended by a NUL byte, which is why it is split at '\0' and not at line
    // feeds.
    const QByteArray block = run.file(file);
    // No block means that the script never got as far as writing it. This is the one case that
    // returns a null array; a script that ran without the variable gives an empty one, further
    // down.
    if (block.isNull())
        return QByteArray();
    QByteArray value;
    // The '=' belongs to the match, so TARVO_PWD does not match a longer name that begins with the
    // same letters. For "TARVO_PWD=fd-s3cret" the name has 9 characters, and mid(10) gives
    // "fd-s3cret". Should a name occur twice, the later entry wins.
    for (const QByteArray &entry : block.split('\0'))
        if (entry.startsWith(name + '='))
            value = entry.mid(name.size() + 1);
    // A variable that is missing from a recorded block and one that is set to nothing both come
    // out as an empty, non-null array, so callers cannot tell these two apart.
    return value.isNull() ? QByteArray("") : value;
}

// The replies of one command in a fixed order: children that run side by
// side (the removal runs and the reboot, the host agents of one command)
// may end, and host agents start, in any order. A reply
// that comes after the next command was sent still shows.
QByteArrayList repliesSorted(const QByteArrayList &exchange)
{
    // Sorts within each unbroken run of lines of one direction and leaves the runs where they are.
    // With two lines sent and then two replies, the sent pair and the reply pair are each put in
    // order but never mixed. A reply that slips behind the next "->" line splits a run, and the
    // lists then differ. Both the expected and the seen list must go through here, or their orders
    // would not match.
    QByteArrayList sorted = exchange;
    auto from = sorted.begin();
    while (from != sorted.end()) {
        // The direction of the run that starts here. Whatever does not begin with "->" counts as
        // received, which takes in the "<?" lines of unexpected replies too.
        const bool sent = from->startsWith("->");
        // The first line of the run has the run's own direction, so `to` lies at least one past
        // `from` and the loop moves on each time. At the last run find_if returns the end, which
        // ends the loop after its sort.
        auto to = std::find_if(from, sorted.end(), [sent](const QByteArray &line) { return line.startsWith("->") != sent; });
        std::sort(from, to);
        from = to;
    }
    return sorted;
}

// Runs the commands with the fake scripts (or none), a password file, and
// --keep-going; the console's status.
int runKeepingGoing(ConsoleRun &run, bool withScripts, const QByteArray &commands)
{
    // Without the scripts the agent answers that it is unable to start them, which is how rows
    // reach the agent's own refusals. The install files are written in either case, because the
    // console looks for them before it sends an install.
    if (withScripts)
        writeScripts(run);
    writeInstallFiles(run);
    run.writeFile(QStringLiteral("pw"), "pw\n");
    // Mode 0600. The console refuses a password file that other users may read, so without this
    // line the outcome would hang on the umask of whoever runs the tests.
    QFile::setPermissions(run.path(QStringLiteral("pw")), QFile::ReadOwner | QFile::WriteOwner);
    // Because of --keep-going the commands after a failure still run, and the "ping" that ends
    // many rows shows that console and agent are still in step. The password is what puts "***"
    // into the expected lines; the rows never contain its text.
    return run.runScript(commands, {QStringLiteral("--keep-going"), QStringLiteral("--password-file"),
                                    run.path(QStringLiteral("pw"))});
}

} // namespace

// Qt Test calls the private slots in the order declared, and before each test its slot with the
// suffix _data, which fills the rows. The class has no fields: a test makes the ConsoleRun objects
// it needs as locals, so no state passes from one row to the next. A new test must be declared
// here as a private slot to be run. Since the class with Q_OBJECT lives in a .cpp file, its
// generated code is included at the end.
class ConsoleTest : public QObject
{
    Q_OBJECT

private slots:
    void finalReplies_data();
    void finalReplies();
    void hostRuns_data();
    void hostRuns();
    void failureStopsScript_data();
    void failureStopsScript();
    void endOfInputStopsAgent_data();
    void endOfInputStopsAgent();
    void agentProblems_data();
    void agentProblems();
    void strangerRefused();
    void rawLinesByteForByte();
    void discoveryFacts();
    void uptimes_data();
    void uptimes();
    void shownTargets_data();
    void shownTargets();
    void machineReadable_data();
    void machineReadable();
    void agentsOwnAnswer();
    void inventory_data();
    void inventory();
    void inventoryPorts();
    void trace();
    void passwords_data();
    void passwords();
    void commandTablePasswords_data();
    void commandTablePasswords();
    void commandTableRuns();
    void passwordDescriptorNotInherited();
    void agentEnvironment();
    void agentNeverConnectsToIpv6();
    void notDumpable();
    void usageErrors_data();
    void usageErrors();
    void operatorRules_data();
    void operatorRules();
    void forksBound_data();
    void forksBound();
    void hostileText_data();
    void hostileText();
};

// Rows for commands that give hosts agents of their own. The names of the columns are the names
// that QFETCH asks for in hostRuns(), so both must change together. `exchange` leaves out the
// final stop, and `status` is what the console returns after it has gone on past failures.
void ConsoleTest::hostRuns_data()
{
    QTest::addColumn<bool>("withScripts");
    QTest::addColumn<QByteArray>("commands");
    QTest::addColumn<QByteArrayList>("exchange");
    QTest::addColumn<int>("status");

    // A named removal reaches exactly the host named, in an agent of its
    // own described when it asks, although nothing was installed there.
    QTest::newRow("scripts missing") << false
                                     << QByteArray("discover alice@10.0.0.1\nremove Svc bob@10.0.0.1 --yes\nping\n")
                                     << QByteArrayList{"-> d Kestrid 10.0.0.1 10.0.0.1 alice ***",
                                                       "<- d Kestrid 1 Unable to start Quilm0 0",
                                                       "-> d RemoveService 0", "<- d GetHostInfo",
                                                       "-> d GetHostInfo 10.0.0.1 10.0.0.1 bob *** Svc Svc stop 0",
                                                       "<- d RemoveService 1 Unable to start Varnholt.sh 0",
                                                       "-> i ping", "<- i ping"}
                                     << 1;
    // The bare remove reaches the installed host only, never the one only
    // discovered: in the install's agent, kept for the session and told
    // the target at once, which removes once per entry of its list (the
    // install's, the description's). The reboot is asked for once the
    // removal succeeded; the fake scripts leave no boot id, so its return
    // cannot be shown: a host failed (2).
    QTest::newRow("removal of the installed host, then its reboot")
        << true
        << QByteArray("discover alice@10.0.0.1\ninstall 10.0.0.1 bob a.exe Svc start\nremove --reboot 90 bye now --yes\nping\n")
        << QByteArrayList{"-> d Kestrid 10.0.0.1 10.0.0.1 alice ***", "<- d Kestrid 0 ",
                          "-> d InstallService 10.0.0.1 10.0.0.1 bob *** a.exe Svc start 0", "<- d InstallService 0 ",
                          "-> d GetHostInfo 10.0.0.1 10.0.0.1 bob *** a.exe Svc stop 0",
                          "<- d RemoveService 0 ", "<- d RemoveService 0 ", "-> d RemoveService 1 90 bye now",
                          "<- d RemoveService 0 ", "<- d RemoveService 0 ", "<- RebootServerFinished 0 ", "-> i ping",
                          "<- i ping"}
        << 2;
}

// Installs and removals: each host in an agent of its own, whose lines
// and replies interleave with the others' in any order.
void ConsoleTest::hostRuns()
{
    // Both lists are sorted as a whole, so this test proves which lines went over the wire and how
    // often, but not their order; finalReplies() and forksBound() look at order. Duplicates count:
    // the removal with a reboot needs its "<- d RemoveService 0 " exactly four times.
    QFETCH(bool, withScripts);
    QFETCH(QByteArray, commands);
    QFETCH(QByteArrayList, exchange);
    QFETCH(int, status);
    ConsoleRun run;
    const int got = runKeepingGoing(run, withScripts, commands);
    QByteArrayList seen = run.exchange();
    // Added before the sort, since sorting moves the stop pair in among the other lines; appended
    // afterwards it would stand in the wrong place.
    exchange += kStopped;
    std::sort(seen.begin(), seen.end());
    std::sort(exchange.begin(), exchange.end());
    // The exchange is compared before the status, because a mismatch in lines says far more about
    // a failure than a differing number, and QCOMPARE leaves the test at the first one.
    QCOMPARE(seen, exchange);
    QCOMPARE(got, status);
}

// Rows for commands whose order can be checked. Many end with a "ping": its line may appear only
// after the final reply of the command before it, so a console that took an early or wrong line
// for the end would send the ping too soon and break the expected order.
void ConsoleTest::finalReplies_data()
{
    QTest::addColumn<bool>("withScripts");
    QTest::addColumn<QByteArray>("commands");
    QTest::addColumn<QByteArrayList>("exchange");
    QTest::addColumn<int>("status");

    // The shortest exchange there is. The "i" lines are answered by the agent itself and need no
    // script.
    QTest::newRow("ping") << true << QByteArray("ping\n") << QByteArrayList{"-> i ping", "<- i ping"} << 0;
    // The line sent carries a name, an address, a user and the masked password; for a plain
    // address the first two are the same. The fake script sleeps 0.2 s before it ends, so the ping
    // cannot stand behind the reply by mere luck of timing. The blank after the 0 belongs to the
    // agent's reply as received.
    QTest::newRow("discovery") << true << QByteArray("discover alice@10.0.0.1\nping\n")
                               << QByteArrayList{"-> d Kestrid 10.0.0.1 10.0.0.1 alice ***", "<- d Kestrid 0 ",
                                                 "-> i ping", "<- i ping"}
                               << 0;
    // Every word is a host; the user is given apart.
    QTest::newRow("several hosts") << true << QByteArray("discover localhost 127.0.0.1 --user u\n")
                                   << QByteArrayList{"-> d Kestrid localhost localhost u ", "-> d Kestrid 127.0.0.1 127.0.0.1 u ",
                                                     "<- d Kestrid 0 ", "<- d Kestrid 0 "}
                                   << 0;
    QTest::newRow("discovery fails") << true << QByteArray("discover alice@10.0.0.9\nping\n")
                                     << QByteArrayList{"-> d Kestrid 10.0.0.9 10.0.0.9 alice ***",
                                                       "<- d Kestrid 6 ", "-> i ping", "<- i ping"}
                                     << 2;
    // A friendly form may be indented.
    QTest::newRow("indented commands") << true << QByteArray("  ping\n\tping\n")
                                       << QByteArrayList{"-> i ping", "<- i ping", "-> i ping", "<- i ping"} << 0;
    // The service arguments go with their count in front: "x y" becomes "2 x y". The 1 after them
    // is the value of --skip, not a number of files, as two files follow. Compare the rows without
    // arguments and options, whose line ends in a single 0.
    QTest::newRow("install") << true
                             << QByteArray("install 10.0.0.1 bob a.exe Svc start x y --files f1 f2 --skip 1\nping\n")
                             << QByteArrayList{"-> d InstallService 10.0.0.1 10.0.0.1 bob *** a.exe Svc start 2 x y 1 f1 f2",
                                               "<- d InstallService 0 ", "-> i ping", "<- i ping"}
                             << 0;
    // The script's exit code and the console's status are different numbers. Code 3 of an install
    // makes the console end with 4, whereas the discovery that fails with 6 and the install that
    // ends with 143 give 2.
    QTest::newRow("install fails") << true << QByteArray("install 10.0.0.1 bob a.exe Fails start\n")
                                   << QByteArrayList{"-> d InstallService 10.0.0.1 10.0.0.1 bob *** a.exe Fails start 0",
                                                     "<- d InstallService 3 "}
                                   << 4;
    // Refused requests describe nothing: the removal still finds no target.
    QTest::newRow("refused installs")
        << true << QByteArray("d InstallService a b c\nd InstallService t 10.0.0.1 u pw e s v 99 a\nd RemoveService 0\nping\n")
        << QByteArrayList{"-> d InstallService a b c", "<- d InstallService 1 4 args sent minimum args 7 required",
                          "-> d InstallService t 10.0.0.1 u *** e s v 99 a",
                          "<- d InstallService 1 invalid service argument count 99", "-> d RemoveService 0",
                          "<- d GetHostInfo", "-> d GetHostInfo", "<- d RemoveService 1 1", "-> i ping", "<- i ping"}
        << 1;
    // The description is answered by a removal, not by a reply of its own name: the agent removes
    // from a target as soon as it is described. The command that follows finds the same target
    // still on the list and removes again, hence two successes for one describing line.
    QTest::newRow("an accepted description is a target")
        << true << QByteArray("d GetHostInfo t 10.0.0.1 u pw e s stop 0\nd RemoveService 0\nping\n")
        << QByteArrayList{"-> d GetHostInfo t 10.0.0.1 u *** e s stop 0", "<- d RemoveService 0 ",
                          "-> d RemoveService 0", "<- d RemoveService 0 ", "-> i ping", "<- i ping"}
        << 0;
    // The agent keeps the reboot wish of the removal that asked for the
    // description, and the description that comes later carries it out.
    QTest::newRow("a description after a removal with reboot")
        << true << QByteArray("d RemoveService 1 5\nd GetHostInfo t 10.0.0.1 u pw e s stop 0\nping\n")
        << QByteArrayList{"-> d RemoveService 1 5", "<- d GetHostInfo", "-> d GetHostInfo", "<- d RemoveService 1 1",
                          "-> d GetHostInfo t 10.0.0.1 u *** e s stop 0", "<- d RemoveService 0 ",
                          "<- RebootServerFinished 0 ", "-> i ping", "<- i ping"}
        << 1;
    // The agent's count includes the command word: "GetHostInfo a b c" is 4 arguments. The second
    // line promises 99 service arguments but carries one. Neither leaves a target behind, so the
    // removal asks for a description, the console answers with an empty one, and the agent ends
    // the removal with a 1.
    QTest::newRow("refused descriptions")
        << true << QByteArray("d GetHostInfo a b c\nd GetHostInfo t 10.0.0.1 u pw e s stop 99 a\nd RemoveService 0\nping\n")
        << QByteArrayList{"-> d GetHostInfo a b c", "<- d GetHostInfo 1 4 args sent minimum args 7 required",
                          "-> d GetHostInfo t 10.0.0.1 u *** e s stop 99 a",
                          "<- d GetHostInfo 1 invalid service argument count 99", "-> d RemoveService 0",
                          "<- d GetHostInfo", "-> d GetHostInfo", "<- d RemoveService 1 1", "-> i ping", "<- i ping"}
        << 1;
    // One row for each way the agent rejects a line: an unknown "i" command, an unknown "d"
    // command, a line of neither kind, and a known word without its fields. The replies begin
    // differently, yet each must end its command, or the console would wait forever on the first
    // of them. The word "raw" itself is not sent.
    QTest::newRow("unrecognised lines")
        << true << QByteArray("i what\nd Nope\nraw hello\nd Kestrid\n")
        << QByteArrayList{"-> i what", "<- i Kestrid 1 - unrecognized 'i cmd' i what", "-> d Nope",
                          "<- d Kestrid 1 - Cmd unrecognized d Nope", "-> hello",
                          "<- d Kestrid 1 unrecognized message hello", "-> d Kestrid",
                          "<- d Kestrid 1 - Cmd unrecognized d Kestrid"}
        << 1;
}

// The expected list is sorted in the same way as the seen one, after the stop pair has been added.
// A row may therefore list side-by-side replies in any order, but the change between sending and
// receiving is compared strictly.
void ConsoleTest::finalReplies()
{
    QFETCH(bool, withScripts);
    QFETCH(QByteArray, commands);
    QFETCH(QByteArrayList, exchange);
    QFETCH(int, status);
    ConsoleRun run;
    const int got = runKeepingGoing(run, withScripts, commands);
    QCOMPARE(repliesSorted(run.exchange()), repliesSorted(exchange + kStopped));
    QCOMPARE(got, status);
}

// Rows for what a script does after a failing line. `named` lists texts that must stand on
// standard error: the place as file and line, the line itself, and how many lines were left out.
void ConsoleTest::failureStopsScript_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArray>("commands");
    QTest::addColumn<QByteArrayList>("exchange");
    QTest::addColumn<QByteArrayList>("named");

    const QByteArray commands = "ping\nraw hello\n# not counted\nping\n";
    const QByteArrayList untilFailure = {"-> i ping", "<- i ping", "-> hello",
                                         "<- d Kestrid 1 unrecognized message hello"};
    // The message repeats the failing line together with the reply that made it fail, then names
    // the option that would have carried on. That hint must not be needed in the next row, which
    // uses the option.
    QTest::newRow("stops at the failure")
        << QStringList() << commands << untilFailure + kStopped
        << QByteArrayList{"commands.txt:2: raw hello -> d Kestrid 1 unrecognized message hello",
                          "commands.txt:2; 1 line(s) not run; --keep-going runs them"};
    // The same commands with the option: the last ping is exchanged, the failure is still named
    // with its line, and the console's status remains 1.
    QTest::newRow("--keep-going") << QStringList{QStringLiteral("--keep-going")} << commands
                                  << untilFailure + QByteArrayList{"-> i ping", "<- i ping"} + kStopped
                                  << QByteArrayList{"commands.txt:2: raw hello -> d Kestrid 1 unrecognized message hello"};
    // This failure is found by the console alone. Nothing is sent for the malformed line, so the
    // exchange goes from the first ping straight to the stop, and the two pings after it are
    // counted as not run.
    QTest::newRow("a malformed form") << QStringList() << QByteArray("ping\ndiscover\nping\nping\n")
                                      << QByteArrayList{"-> i ping", "<- i ping"} + kStopped
                                      << QByteArrayList{"commands.txt:2: discover -> usage: discover TARGETS... [--user USER]",
                                                        "commands.txt:2; 2 line(s) not run"};
    // Command words are case-sensitive: "Ping" is not run as "ping" but offered as a suggestion.
    // As it is the first line, the exchange holds nothing but the stop.
    QTest::newRow("a typo") << QStringList() << QByteArray("Ping\nping\n") << kStopped
                            << QByteArrayList{"unknown command 'Ping'; did you mean 'ping'?",
                                              "commands.txt:1; 1 line(s) not run"};
    // A "stop" in a script is a wish, not a failure: the status is 0. The lines behind it are
    // reported all the same, so that nobody takes them for done. The console does not send a
    // second stop at the end of the session.
    QTest::newRow("a stop in the middle") << QStringList() << QByteArray("ping\nstop\nping\n")
                                          << QByteArrayList{"-> i ping", "<- i ping"} + kStopped
                                          << QByteArrayList{"commands.txt:2 by \"stop\"; 1 line(s) not run"};
}

void ConsoleTest::failureStopsScript()
{
    QFETCH(QStringList, options);
    QFETCH(QByteArray, commands);
    QFETCH(QByteArrayList, exchange);
    QFETCH(QByteArrayList, named);
    ConsoleRun run;
    writeScripts(run);
    // The expected status hangs on the name of the row: the stop in the middle gives 0, all other
    // rows 1. Renaming that row without changing this line makes it fail. A further row that
    // should end with 0 needs its own case here or a status column.
    QCOMPARE(run.runScript(commands, options), QTest::currentDataTag() == QByteArray("a stop in the middle") ? 0 : 1);
    // Compared unsorted: these scripts have one command at a time with one reply each, so there is
    // one right order.
    QCOMPARE(run.exchange(), exchange);
    for (const QByteArray &text : named)
        QVERIFY2(run.err.contains(text), run.err.constData());
}

// The two ways commands reach the console without --run: a script file, and its standard input.
void ConsoleTest::endOfInputStopsAgent_data()
{
    QTest::addColumn<bool>("fromStandardInput");
    QTest::newRow("script") << false;
    QTest::newRow("standard input") << true;
}

void ConsoleTest::endOfInputStopsAgent()
{
    QFETCH(bool, fromStandardInput);
    ConsoleRun run;
    writeScripts(run);
    // The last line lacks its line feed: it is a line all the same.
    const QByteArray commands = "# a comment\n\nping\nping";
    // Both branches pass the same bytes, one through a file and one through the input stream. The
    // comment and the empty line must leave no mark on the exchange, and the second ping must be
    // sent although no line feed ends it.
    const int status = fromStandardInput ? run.run(run.commonArguments(), commands) : run.runScript(commands);
    QCOMPARE(status, 0);
    QCOMPARE(run.exchange(), QByteArrayList({"-> i ping", "<- i ping", "-> i ping", "<- i ping"}) + kStopped);
    // The reply to the stop shows that the agent heard it. The trace shows in addition that the
    // agent went through its own exit code afterwards, which an agent that was simply killed would
    // not have recorded.
    QFile trace(run.outputDir() + QStringLiteral("/Kestrid.trace"));
    QVERIFY(trace.open(QIODevice::ReadOnly));
    QVERIFY(trace.readAll().contains("TARVOScout::ClientExit()"));
}

// Each row is a whole fake agent as a script, empty where no file shall exist. The agent gets the
// port as its third argument, and the /dev/tcp path is a feature of bash, so rows that connect
// name bash as their interpreter and the others make do with sh. Status 3 stands for an agent that
// never connected.
void ConsoleTest::agentProblems_data()
{
    QTest::addColumn<QByteArray>("agent");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArrayList>("told");

    // The sleep of 30 s is far longer than the 1 s the test allows for connecting. What the agent
    // printed before must be passed on, since it is often the sole hint at why it hangs.
    QTest::newRow("never connects") << QByteArray("#!/bin/sh\necho warming up\nexec sleep 30\n") << 3
                                    << QByteArrayList{"did not connect within 1 s", "warming up"};
    // Here the console must not sit out its timeout: it reports the end of the process with its
    // exit status, and also what came on standard error.
    QTest::newRow("ends before connecting") << QByteArray("#!/bin/sh\necho refused >&2\nexit 4\n") << 3
                                            << QByteArrayList{"ended before it connected (exit status 4)", "refused"};
    // The empty script makes agentProblems() write no file, so that the start itself fails.
    QTest::newRow("missing") << QByteArray() << 3 << QByteArrayList{"cannot start the agent"};
    // Relative to the current directory, not to the agent's working one.
    QTest::newRow("relative path") << QByteArray("#!/bin/sh\necho relative agent ran\nexit 4\n") << 3
                                   << QByteArrayList{"relative agent ran"};
    // Crashes once the console has taken its connection.
    QTest::newRow("crashes") << QByteArray("#!/bin/bash\nulimit -c 0\nexec 3<>/dev/tcp/127.0.0.1/$3\nsleep 0.5\nkill -SEGV $$\n")
                             << 128 + 11 << QByteArrayList{"the agent crashed (killed by signal 11)"};
    // The agent connects, reads the ping and ends without an answer. As the connection had been
    // made, the status is 1 and not 3, and the message names the command that was left waiting. An
    // exit status of 0 does not make this a success.
    QTest::newRow("ends during a command")
        << QByteArray("#!/bin/bash\nexec 3<>/dev/tcp/127.0.0.1/$3\nread -r line <&3\nexit 0\n") << 1
        << QByteArrayList{"the agent ended (status 0) while \"ping\" waited for its final reply"};
}

void ConsoleTest::agentProblems()
{
    QFETCH(QByteArray, agent);
    QFETCH(int, status);
    QFETCH(QByteArrayList, told);
    ConsoleRun run;
    // The scripts in the rows bring their own first line with the interpreter, so an empty third
    // argument is passed here; other tests give the body and the interpreter separately.
    if (!agent.isEmpty())
        run.writeScript(QStringLiteral("agent"), agent, QByteArray());
    // This row alone names the agent as "./agent". The agent's working directory is the empty
    // "elsewhere", so resolving the path there would find nothing, while the console's current
    // directory holds the file. An absolute path in the other rows keeps this question out of
    // them.
    const bool relative = QTest::currentDataTag() == QByteArray("relative path");
    QDir(run.dir()).mkpath(QStringLiteral("elsewhere"));
    const QStringList options = {QStringLiteral("--agent"), relative ? QStringLiteral("./agent") : run.path(QStringLiteral("agent")),
                                 QStringLiteral("--connect-timeout"), QStringLiteral("1")};
    // The test builds the whole argument list itself instead of calling runScript(), because it
    // needs a working directory different from the directory that holds the script.
    run.writeFile(QStringLiteral("commands.txt"), "ping\n");
    QCOMPARE(run.run(options + QStringList{QStringLiteral("--workdir"), run.path(QStringLiteral("elsewhere")),
                                           QStringLiteral("-o"), run.outputDir(), QStringLiteral("-s"),
                                           QStringLiteral("commands.txt")}),
             status);
    // The texts are looked for on standard error, and on failure the whole of it is printed, as it
    // also holds the fake agent's own words.
    for (const QByteArray &text : told)
        QVERIFY2(run.err.contains(text), run.err.constData());
}

void ConsoleTest::strangerRefused()
{
    // Another user connects to the console's port before the agent does.
    if (geteuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
        QSKIP("needs root and setpriv to connect as another user");
    // The script first starts a background process that connects as uid 65534 and holds on for 1
    // s, waits 0.5 s, and then connects as the agent. The stranger is thus first in line and still
    // there when the agent comes. From then on the agent echoes each line, which for "i ping" is
    // the right reply, and on the stop it waits for the background process before it leaves.
    ConsoleRun run;
    run.writeScript(QStringLiteral("agent"),
                    "setpriv --reuid=65534 --regid=65534 --clear-groups \\\n"
                    "  bash -c 'exec 3<>\"/dev/tcp/127.0.0.1/$1\"; sleep 1' _ \"$3\" >/dev/null 2>&1 &\n"
                    "sleep 0.5\n"
                    "exec 3<>\"/dev/tcp/127.0.0.1/$3\"\n"
                    "while IFS= read -r line <&3; do\n"
                    "  [ \"$line\" = 'i stop' ] && { echo 'i stop 0' >&3; wait; exit 0; }\n"
                    "  echo \"$line\" >&3\n"
                    "done\n",
                    "#!/bin/bash");
    // Status 0 shows that the refused connection costs nothing: the console goes on waiting and
    // accepts the agent that comes later.
    QCOMPARE(run.runScript("ping\n", {QStringLiteral("--agent"), run.path(QStringLiteral("agent"))}), 0);
    QVERIFY2(run.err.contains("from another user (uid 65534); still waiting for the agent"), run.err.constData());
    // The exchange holds the agent's lines alone. Had the stranger's connection been taken, the
    // ping would have gone to a process that never answers.
    QCOMPARE(run.exchange(), QByteArrayList({"-> i ping", "<- i ping"}) + kStopped);
}

void ConsoleTest::rawLinesByteForByte()
{
    // A fake agent that records its arguments, its result directory and
    // every line it receives, and answers as the agent does. The line
    // "d extra" also gets a stray line before its reply.
    ConsoleRun run;
    // The agent gets the output directory as its second argument and the port as its third; the
    // files go to that directory so that the test finds them under out/. "IFS=" and "read -r" are
    // needed for exact bytes: without them the shell would strip blanks at the ends and swallow
    // backslashes.
    run.writeScript(QStringLiteral("agent"),
                    "printf '%s\\n' \"$@\" > \"$2/args\"\n"
                    "printf '%s' \"$KESTRID_RESULT_DIR\" > \"$2/resultdir\"\n"
                    "exec 3<>\"/dev/tcp/127.0.0.1/$3\"\n"
                    "while IFS= read -r line <&3; do\n"
                    "  printf '%s\\n' \"$line\" >> \"$2/received\"\n"
                    "  case $line in\n"
                    "  'i stop') echo 'i stop 0' >&3; exit 0 ;;\n"
                    "  'd extra') echo 'i ping' >&3; echo \"d Kestrid 1 - Cmd unrecognized $line\" >&3 ;;\n"
                    "  'd '*) echo \"d Kestrid 1 - Cmd unrecognized $line\" >&3 ;;\n"
                    "  *) echo \"d Kestrid 1 unrecognized message $line\" >&3 ;;\n"
                    "  esac\n"
                    "done\n",
                    "#!/bin/bash");
    // Lines that begin with "i " or "d " go as they are; others need "raw ".
    const QByteArray raw = "d  two  blanks\n"
                           "d\ttab\tand \xc3\xa9\n"
                           "d trailing blank \n"
                           "d carriage return\r\n"
                           " i ping\n"
                           "d \xff not UTF-8\n"
                           "d extra\n";
    // The same lines as they must be typed. "d" followed by a tab does not begin with "d ", and "
    // i ping" begins with a blank, so both need "raw". In "raw  i ping" the first blank ends the
    // word and the second is part of the line sent.
    const QByteArray typed = "d  two  blanks\n"
                             "raw d\ttab\tand \xc3\xa9\n"
                             "d trailing blank \n"
                             "d carriage return\r\n"
                             "raw  i ping\n"
                             "d \xff not UTF-8\n"
                             "d extra\n";
    // The fake agent rejects these lines, so --keep-going is needed to reach the later ones, and
    // the status is 1 even though each line was passed on correctly.
    QCOMPARE(run.runScript(typed, {QStringLiteral("--agent"), run.path(QStringLiteral("agent")),
                                   QStringLiteral("--keep-going")}),
             1);
    // One comparison covers bytes and order alike: double and trailing blanks, the tab, the
    // carriage return and the byte 0xff must arrive unchanged, and "i stop" must be the last line
    // and the only one added.
    QCOMPARE(run.file(QStringLiteral("out/received")), raw + "i stop\n");
    // The agent printed its arguments one a line, so the parts are, in order, the launch code, the
    // output directory and the port. value() gives an empty array for a missing part, which makes
    // the checks below fail in the ordinary way instead of reading past the end.
    const QByteArrayList arguments = run.file(QStringLiteral("out/args")).split('\n');
    QCOMPARE(arguments.value(0), QByteArray(KESTRID_LAUNCH_CODE));
    QCOMPARE(arguments.value(1), run.outputDir().toUtf8());
    QVERIFY(arguments.value(2).toInt() > 0);
    // The directory for results reaches the agent through its environment as well, and must be the
    // same one as in the arguments.
    QCOMPARE(run.file(QStringLiteral("out/resultdir")), run.outputDir().toUtf8());
    // "<?" marks a line that is not the reply being waited for. The stray "i ping" that comes
    // before the answer to "d extra" is shown as such, and the command still ends with its proper
    // reply.
    QVERIFY(run.exchange().contains("<? i ping"));
    QVERIFY(run.exchange().contains("<- d Kestrid 1 - Cmd unrecognized d extra"));
}

// Three discoveries in a row, two that succeed and one that fails, to show what people read under
// each reply. The figures come from the fake script: 16318004 KiB divided by 1048576 is 15.56,
// shown as 15.6 GiB, and 277200 s are 3 days of 86400 s plus 18000 s, or 5 hours.
void ConsoleTest::discoveryFacts()
{
    ConsoleRun run;
    writeScripts(run);
    QCOMPARE(run.runScript("discover alice@10.0.0.1\nd Kestrid h 10.0.0.2 u pw\ndiscover alice@10.0.0.9\n",
                           {QStringLiteral("--keep-going")}),
             2);
    // Units where people read them.
    // A fact the target does not have is shown empty, with no trailing blank.
    const QByteArray table = "    fact            value\n"
                             "    os_name         Debian & friends\n"
                             "    kernel_release  6.1.0\n"
                             "    cpu_count       15\n"
                             "    memory          15.6 GiB\n"
                             "    uptime          3 d 5 h\n"
                             "    os_id_like\n";
    // The result document is named after the target's address and lies in the output directory.
    // The path is built once here because both the text shown and the file on disk are checked
    // against it.
    const QByteArray result = run.outputDir().toUtf8() + "/10.0.0.1.xml";
    // Both successful discoveries show their table; the failed one none,
    // but what its code means.
    QCOMPARE(run.out.count(table), 2);
    // This is one unbroken text from the reply to the next line sent. It proves that the result
    // line and the whole table are printed before the following command goes out, with nothing in
    // between.
    QVERIFY2(run.out.contains("d Kestrid 0 \n   alice@10.0.0.1:22  done; result " + result + "\n" + table
                              + "-> d Kestrid h 10.0.0.2 u ***\n"),
             run.out.constData());
    // The bare 6 of the reply is translated for the reader. The reason on the next line is not in
    // the reply at all: the script left it in its status record, from which the console takes it.
    QVERIFY(run.out.contains("d Kestrid 6 \n   alice@10.0.0.9:22  failed, 6: unsupported target: not a Linux host"));
    QVERIFY(run.out.contains("\n   reason: quilm0.sh: no such target\n"));
    QVERIFY(QFile::exists(result));
    // A raw request names its target too.
    QVERIFY(run.out.contains("-> d Kestrid h 10.0.0.2 u ***\n<- "));
    // The second discovery was typed as a protocol line, and its target is still put together as
    // user, address and port, from the fields of that line.
    QVERIFY(run.out.contains("\n   u@10.0.0.2:22  done; result " + run.outputDir().toUtf8() + "/10.0.0.2.xml\n" + table));
}

// Each row is a number of seconds and its display: the two largest units, cut off and not rounded.
// 754 s are 12 min 34 s and show as "12 min"; 5000 s are 3600 plus 1400, so "1 h 23 min"; 86400 s
// keep their "0 h". Under a minute "0 min" is shown and not an empty value.
void ConsoleTest::uptimes_data()
{
    QTest::addColumn<QByteArray>("seconds");
    QTest::addColumn<QByteArray>("shown");
    QTest::newRow("under a minute") << QByteArray("59") << QByteArray("0 min");
    QTest::newRow("minutes") << QByteArray("754") << QByteArray("12 min");
    QTest::newRow("hours and minutes") << QByteArray("5000") << QByteArray("1 h 23 min");
    QTest::newRow("a day") << QByteArray("86400") << QByteArray("1 d 0 h");
    QTest::newRow("days and hours") << QByteArray("277200") << QByteArray("3 d 5 h");
}

void ConsoleTest::uptimes()
{
    QFETCH(QByteArray, seconds);
    QFETCH(QByteArray, shown);
    ConsoleRun run;
    writeScripts(run);
    // The fake discovery script reads this file and puts the number into its document; without it
    // the script falls back to 277200. That lets one script serve all rows.
    run.writeFile(QStringLiteral("uptime"), seconds + '\n');
    QCOMPARE(run.runScript("discover alice@10.0.0.1\n"), 0);
    // The line feeds on both sides pin the whole line, so that "2 min" would not pass for "12 min"
    // and nothing may follow the value.
    QVERIFY2(run.out.contains("\n    uptime          " + shown + "\n"), run.out.constData());
}

void ConsoleTest::shownTargets_data()
{
    // How a command's target is named under its reply and in the table.
    QTest::addColumn<QByteArray>("target");
    // The value shown is compared in full, so it also fixes what is left out: a local target has
    // neither user nor port, though "u@LOCALHOST" was typed with a user. Letters keep the case in
    // which they were typed. A remote target without a port shows the default, 22.
    QTest::addColumn<QByteArray>("shown");
    QTest::newRow("the local address") << QByteArray("127.0.0.1") << QByteArray("this machine (127.0.0.1)");
    QTest::newRow("localhost in capitals") << QByteArray("u@LOCALHOST") << QByteArray("this machine (LOCALHOST)");
    QTest::newRow("a remote host") << QByteArray("alice@10.0.0.1") << QByteArray("alice@10.0.0.1:22");
    // Reached over ssh on a port of its own: not this machine.
    QTest::newRow("a loopback host with a port") << QByteArray("gamma") << QByteArray("u@gamma:2299");
}

void ConsoleTest::shownTargets()
{
    QFETCH(QByteArray, target);
    QFETCH(QByteArray, shown);
    ConsoleRun run;
    writeScripts(run);
    run.writeFile(QStringLiteral("hosts.ini"), "gamma ansible_host=127.0.0.1 ansible_port=2299 ansible_user=u\n");
    // The inventory is given for every row although only "gamma" is looked up in it; the addresses
    // and localhost must pass next to an inventory that does not list them. The second host gives
    // the command a table with more than one row.
    QCOMPARE(run.runScript("discover " + target + " alice@10.0.0.2\n", {QStringLiteral("-i"), QStringLiteral("hosts.ini")}), 0);
    // The same name is looked for in two places that are told apart by their indent: three blanks
    // under the reply, and two at the start of the table's row, which also carries the word
    // "discovered".
    QVERIFY2(run.out.contains("\n   " + shown + "  done; result "), run.out.constData());
    const QByteArrayList lines = run.out.split('\n');
    QVERIFY(std::any_of(lines.cbegin(), lines.cend(), [&shown](const QByteArray &line) {
        return line.startsWith("  " + shown + "  ") && line.contains("  discovered  "); // its row in the table
    }));
}

// One column chooses between the two forms; the same commands and the same checks on the replies
// serve both, which is how the test holds the two forms to the same content.
void ConsoleTest::machineReadable_data()
{
    QTest::addColumn<bool>("lines");
    QTest::newRow("--json: one document") << false;
    QTest::newRow("--json-lines: one object a line") << true;
}

void ConsoleTest::machineReadable()
{
    QFETCH(bool, lines);
    ConsoleRun run;
    writeScripts(run);
    // Help, the trace and the facts' table are for people: not on standard output.
    QCOMPARE(run.runScript("discover alice@10.0.0.1 alice@10.0.0.9\nping\nhelp ping\ntrace 1\n",
                           {lines ? QStringLiteral("--json-lines") : QStringLiteral("--json"), QStringLiteral("--keep-going"),
                            QStringLiteral("--follow-trace")}),
             2);
    // Both branches below fill this one array with reply objects, and everything after them works
    // on it without knowing the form.
    QJsonArray replies;
    // Each line must parse on its own as an object. Output that is not JSON, such as help text
    // that went to the wrong stream, would show up here as a line that fails to parse.
    if (lines) {
        QVERIFY(run.out.endsWith('\n'));
        for (const QByteArray &line : run.out.trimmed().split('\n')) {
            const QJsonDocument document = QJsonDocument::fromJson(line);
            QVERIFY2(document.isObject(), line.constData());
            replies.append(document.object());
        }
    } else {
        // Parsing the whole of standard output in one go also proves that nothing stands before or
        // after the document. The status within it must agree with the one the process returned,
        // here 2 for the failed host.
        QJsonParseError error;
        const QJsonObject document = QJsonDocument::fromJson(run.out, &error).object();
        QVERIFY2(error.error == QJsonParseError::NoError, run.out.constData());
        QCOMPARE(document.value(QStringLiteral("status")).toInt(-1), 2);
        QCOMPARE(document.value(QStringLiteral("output_directory")).toString(), run.outputDir());
        replies = document.value(QStringLiteral("replies")).toArray();
        // Python's own parser takes it too.
        QProcess python;
        // json.tool reads until the end of its input, so the write channel must be closed, or
        // waitForFinished() would run into its 30 s. It exits with a status other than 0 when it
        // cannot parse.
        python.start(QStringLiteral("python3"), {QStringLiteral("-m"), QStringLiteral("json.tool")});
        python.write(run.out);
        python.closeWriteChannel();
        QVERIFY(python.waitForFinished(30000));
        QVERIFY2(python.exitCode() == 0, python.readAllStandardError().constData());
    }
    // The two discoveries run side by side and may be answered in any order, so their replies are
    // filed by host and not by position.
    QMap<QString, QJsonObject> byHost;
    QStringList otherReplies;
    QJsonObject recap;
    // Three kinds of object come through: the recap, replies that belong to a host, and the rest.
    // The recap is tested for first, so that it cannot be mistaken for either of the others.
    for (const QJsonValue &value : replies) {
        const QJsonObject object = value.toObject();
        if (object.contains(QStringLiteral("recap")))
            recap = object.value(QStringLiteral("recap")).toObject();
        else if (object.contains(QStringLiteral("host")))
            byHost.insert(object.value(QStringLiteral("host")).toString(), object);
        else
            otherReplies << object.value(QStringLiteral("reply")).toString();
    }
    // Had one host been reported twice, the map would hold it once; the size shows that both hosts
    // were reported.
    QCOMPARE(byHost.size(), 2);
    // These two have a fixed order, as they are answered one after the other. "help ping" and
    // "trace 1" are commands too, but get no reply from the agent and so no entry.
    QCOMPARE(otherReplies, QStringList({QStringLiteral("i ping"), QStringLiteral("i stop 0")}));
    // The recap counts hosts: a discovery changes none.
    const QJsonObject totals = recap.value(QStringLiteral("totals")).toObject();
    // Two hosts, one of them failed. The successful discovery counts as unchanged, because it only
    // reads from its target.
    QCOMPARE(totals.value(QStringLiteral("hosts")).toInt(), 2);
    QCOMPARE(totals.value(QStringLiteral("unchanged")).toInt(), 1);
    QCOMPARE(totals.value(QStringLiteral("failed")).toInt(), 1);
    QCOMPARE(totals.value(QStringLiteral("changed")).toInt(), 0);
    // The flag is compared as a JSON value, so a missing one, which reads as undefined, fails just
    // as a true one does.
    for (const QJsonValue &host : recap.value(QStringLiteral("hosts")).toArray())
        QCOMPARE(host.toObject().value(QStringLiteral("changed")), QJsonValue(false));
    // The values for programs differ from those for people: memory stays in KiB, and numbers are
    // JSON numbers, so a string "15" would not equal the 15 expected. The kernel release remains a
    // string, and a fact that the target left empty is an empty string and not a missing member.
    const QJsonObject good = byHost.value(QStringLiteral("10.0.0.1"));
    QCOMPARE(good.value(QStringLiteral("reply")).toString(), QStringLiteral("d Kestrid 0")); // no trailing blank
    QCOMPARE(good.value(QStringLiteral("code")).toInt(), 0);
    QCOMPARE(good.value(QStringLiteral("result")).toString(), run.outputDir() + QStringLiteral("/10.0.0.1.xml"));
    const QJsonObject facts = good.value(QStringLiteral("facts")).toObject();
    QCOMPARE(facts.value(QStringLiteral("cpu_count")), QJsonValue(15));
    QCOMPARE(facts.value(QStringLiteral("memory_kib")), QJsonValue(16318004));
    QCOMPARE(facts.value(QStringLiteral("kernel_release")), QJsonValue(QStringLiteral("6.1.0")));
    QCOMPARE(facts.value(QStringLiteral("os_id_like")), QJsonValue(QString()));
    // For the failed host the code, its meaning and the script's own reason are separate members,
    // so that a program need not take apart the sentence shown to people.
    const QJsonObject bad = byHost.value(QStringLiteral("10.0.0.9"));
    QCOMPARE(bad.value(QStringLiteral("code")).toInt(), 6);
    QVERIFY(bad.value(QStringLiteral("meaning")).toString().startsWith(QStringLiteral("unsupported target")));
    QCOMPARE(bad.value(QStringLiteral("reason")).toString(), QStringLiteral("quilm0.sh: no such target"));
    // What people asked for is not lost in the machine-readable forms: the help text and the
    // followed trace are on standard error.
    QVERIFY(run.err.contains("usage: ping"));
    QVERIFY(run.err.contains("trace> "));
}

void ConsoleTest::agentsOwnAnswer()
{
    // No scripts: the agent's own refusal is not a script's exit code.
    ConsoleRun run;
    // The reply's code is 1 because the agent could not start the script, and the console's status
    // is 1. A discovery script that did run and failed gives 2, as in the other tests.
    QCOMPARE(run.runScript("discover alice@10.0.0.1\n"), 1);
    QVERIFY2(run.out.contains("\n   alice@10.0.0.1:22  failed, the agent's own answer: Unable to start Quilm0 0\n"),
             run.out.constData());
    QVERIFY(!run.out.contains("unexpected internal failure"));
}

// Several tests lean on the details. "loose" stands before the first heading and so is in no
// group; w1 is in both groups and gets its variables from its first line; w2 has no user of its
// own. The unknown variable must stay on the fourth line, because inventory() expects the warning
// to name that line.
const QByteArray kInventory = "loose ansible_host=10.0.0.7\n"
                              "[web]\n"
                              "w1 ansible_host=10.0.0.1 ansible_user=deploy\n"
                              "w2 ansible_host=10.0.0.2 colour=blue\n"
                              "; a comment\n"
                              "[web:vars]\n"
                              "ansible_user=webops\n"
                              "[db]\n"
                              "db1 ansible_host=10.0.0.3 ansible_user=pg\n"
                              "w1\n";

// `sent` lists the describing lines a command must cause. For discoveries without a password the
// last field is empty, which leaves the blank at the end. The word "own" in the place of the user
// stands for whoever runs the tests and is replaced in inventory().
void ConsoleTest::inventory_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QByteArrayList>("sent");

    // w2 takes the group's user, w1 keeps its own.
    QTest::newRow("a group") << QByteArray("discover web")
                             << QByteArrayList{"-> d Kestrid 10.0.0.1 10.0.0.1 deploy ", "-> d Kestrid 10.0.0.2 10.0.0.2 webops "};
    QTest::newRow("a host and a plain address")
        << QByteArray("discover db1 bob@10.0.0.9")
        << QByteArrayList{"-> d Kestrid 10.0.0.3 10.0.0.3 pg ", "-> d Kestrid 10.0.0.9 10.0.0.9 bob "};
    // The host's line in the inventory says "pg", but a user given with the command takes
    // precedence over it.
    QTest::newRow("--user before the inventory's")
        << QByteArray("discover db1 --user ops") << QByteArrayList{"-> d Kestrid 10.0.0.3 10.0.0.3 ops "};
    // "ungrouped" is not a heading in the file; it names the hosts that are in no group, here just
    // "loose". No user is set for it anywhere, so the login name of the console's own user is
    // sent.
    QTest::newRow("ungrouped") << QByteArray("discover ungrouped") << QByteArrayList{"-> d Kestrid 10.0.0.7 10.0.0.7 own "};
    QTest::newRow("all, each host once")
        << QByteArray("discover all")
        << QByteArrayList{"-> d Kestrid 10.0.0.7 10.0.0.7 own ", "-> d Kestrid 10.0.0.1 10.0.0.1 deploy ",
                          "-> d Kestrid 10.0.0.2 10.0.0.2 webops ", "-> d Kestrid 10.0.0.3 10.0.0.3 pg "};
    // The grammar: lists, ":" joins, ":&" keeps, ":!" takes away.
    QTest::newRow("a pattern") << QByteArray("discover web:db:!db1,loose")
                               << QByteArrayList{"-> d Kestrid 10.0.0.1 10.0.0.1 deploy ",
                                                 "-> d Kestrid 10.0.0.2 10.0.0.2 webops ",
                                                 "-> d Kestrid 10.0.0.7 10.0.0.7 own "};
    // The intersection of everything with db: w2 and "loose" fall away, and w1 stays because it is
    // listed in db as well.
    QTest::newRow("an intersection") << QByteArray("discover all:&db")
                                     << QByteArrayList{"-> d Kestrid 10.0.0.1 10.0.0.1 deploy ",
                                                       "-> d Kestrid 10.0.0.3 10.0.0.3 pg "};
    // w1 is in db too, with the variables it has in web.
    QTest::newRow("install on a group and a host")
        << QByteArray("install db,10.0.0.9 admin a.exe Svc start")
        << QByteArrayList{"-> d InstallService 10.0.0.3 10.0.0.3 admin *** a.exe Svc start 0",
                          "-> d InstallService 10.0.0.1 10.0.0.1 admin *** a.exe Svc start 0",
                          "-> d InstallService 10.0.0.9 10.0.0.9 admin *** a.exe Svc start 0"};
}

void ConsoleTest::inventory()
{
    QFETCH(QByteArray, command);
    QFETCH(QByteArrayList, sent);
    ConsoleRun run;
    writeScripts(run);
    run.writeFile(QStringLiteral("hosts.ini"), kInventory);
    // The blanks around "own" are part of the replacement, so that the word is exchanged as a
    // whole field and not within another one.
    const QByteArray own = getpwuid(geteuid())->pw_name;
    for (QByteArray &line : sent)
        line.replace(" own ", " " + own + ' ');
    // The status is not checked, as these rows are about which hosts a command picks and with
    // which user.
    run.runScript(command + '\n', {QStringLiteral("-i"), QStringLiteral("hosts.ini"), QStringLiteral("-k")});
    // Keeps the lines sent that concern targets; replies and the final stop would add nothing
    // here.
    QByteArrayList lines;
    for (const QByteArray &line : run.exchange())
        if (line.startsWith("-> d "))
            lines << line;
    // In any order: each install goes out from an agent of its own.
    std::sort(lines.begin(), lines.end());
    std::sort(sent.begin(), sent.end());
    QCOMPARE(lines, sent);
    // An unknown variable is a warning with its file and line, not an error: the rows expect the
    // hosts to be contacted all the same.
    QVERIFY2(run.err.contains("hosts.ini:4: ignored the variable colour"), run.err.constData());
}

void ConsoleTest::inventoryPorts()
{
    // A host with a port is named by its inventory name; the ssh
    // configuration the console gives its agent maps it to its address
    // and port, as ssh itself reads it.
    if (QStandardPaths::findExecutable(QStringLiteral("ssh")).isEmpty())
        QSKIP("needs ssh to read the configuration");
    // The fake discovery script does not discover anything. It asks ssh, through the configuration
    // file named in its environment, how it would reach the host, and keeps the answer in a file
    // named after the host. "ssh -G" prints the resolved settings without connecting.
    ConsoleRun run;
    run.writeScript(QStringLiteral("quilm0.sh"), "ssh -G -F \"$KESTRID_SSH_CONFIG\" \"$TARVO_HOST\" > ssh.$TARVO_HOST\n");
    // Two hosts that differ in whether their port is the default one, to show both sides: "alt" is
    // sent by its name, "std" by its address.
    run.writeFile(QStringLiteral("hosts.ini"), "[odd]\nalt ansible_host=10.0.0.5 ansible_port=2222 ansible_user=u\n"
                                               "std ansible_host=10.0.0.6 ansible_port=22\n");
    // The inventory given by the setting, this time.
    run.environment.insert(QStringLiteral("KESTRID_INVENTORY"), run.path(QStringLiteral("hosts.ini")));
    run.runScript("discover odd\n");
    // The target's name takes the place of the address in the line sent, since the scripts pass it
    // to ssh, which looks it up in the configuration. People see the port that belongs to it.
    QVERIFY(run.exchange().contains("-> d Kestrid alt alt u "));
    QVERIFY(run.out.contains("   u@alt:2222  done"));
    // The line feeds around both settings keep "port 2222" from being found within another setting
    // or a longer number.
    const QByteArray resolved = run.file(QStringLiteral("ssh.alt"));
    QVERIFY2(resolved.contains("\nhostname 10.0.0.5\n") && resolved.contains("\nport 2222\n"), resolved.constData());
    // The default port needs no mapping.
    QVERIFY(run.out.contains("-> d Kestrid 10.0.0.6 10.0.0.6 "));
}

void ConsoleTest::trace()
{
    ConsoleRun run;
    // Two pings are followed as they happen, which shows the received line twice. "trace 2"
    // between them prints the last two records again, one of which is that of the first ping. This
    // makes the count of three further down.
    QCOMPARE(run.runScript("ping\ntrace 2\nping\n", {QStringLiteral("--follow-trace")}), 0);
    // Followed: the agent traced the line before it answered, and the
    // console shows the trace line first.
    const qsizetype received = run.out.indexOf("trace> ");
    // `received` is where the first trace line starts and `traced` where the record of the ping
    // stands. Together with the position of the first reply they give the order: trace first, then
    // "<- ".
    const qsizetype traced = run.out.indexOf("Kestrid rcv'd [i ping");
    QVERIFY(received >= 0 && traced > received);
    QVERIFY(traced < run.out.indexOf("<- "));
    // "trace 2" shows the last two records once more, among the followed
    // ones, each on one line with the line feed it holds.
    QCOMPARE(run.out.count("Kestrid rcv'd [i ping\\n]\n"), 3);
    // The record holds the line feed of the received line before its closing bracket. Printed as
    // it is, it would break in two and leave a lone "]" behind a second "trace> ".
    QVERIFY(!run.out.contains("\ntrace> ]"));
}

// Each row names a source of the password and what the two scripts must find in their environment.
// `input` goes to the console's standard input; that is free for a password because the commands
// come from a script file. `told` is empty where no message is expected.
void ConsoleTest::passwords_data()
{
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArray>("input");
    QTest::addColumn<QByteArray>("commands");
    QTest::addColumn<QByteArray>("discoveryPassword");  // null: the script did not run
    QTest::addColumn<QByteArray>("installPassword");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArray>("told");

    // One command for each of the two scripts, so that a row shows that a password reaches both of
    // them.
    const QByteArray both = "discover alice@10.0.0.1\ninstall 10.0.0.1 bob a.exe Svc start\n";
    // Descriptor 0 is the standard input, which saves the test from opening another one. A
    // descriptor of a higher number is tried in passwordDescriptorNotInherited().
    const QStringList fromInput = {QStringLiteral("--password-fd"), QStringLiteral("0")};
    // The password is the first line and no more: "next" must appear nowhere in it, and neither
    // may the line feed.
    QTest::newRow("descriptor") << fromInput << QByteArray("fd-s3cret\nnext\n") << both << QByteArray("fd-s3cret")
                                << QByteArray("fd-s3cret") << 0 << QByteArray();
    QTest::newRow("owner-only file") << QStringList{QStringLiteral("--password-file"), QStringLiteral("pw")}
                                     << QByteArray() << both << QByteArray("file-s3cret") << QByteArray("file-s3cret")
                                     << 0 << QByteArray();
    QTest::newRow("no source: the agent user's keys")
        << QStringList() << QByteArray() << QByteArray("discover alice@10.0.0.1\n") << QByteArray("") << QByteArray()
        << 0 << QByteArray();
    QTest::newRow("local machine: no login") << fromInput << QByteArray("fd-s3cret\n")
                                             << QByteArray("discover 127.0.0.1\n") << QByteArray("") << QByteArray()
                                             << 0 << QByteArray();
    // Refused when it is read, before the agent starts.
    QTest::newRow("a blank") << fromInput << QByteArray("two words\n") << both << QByteArray() << QByteArray() << 1
                             << QByteArray("--password-fd 0: the password holds a blank");
    QTest::newRow("a blank in the file") << QStringList{QStringLiteral("--password-file"), QStringLiteral("blank")}
                                         << QByteArray() << both << QByteArray() << QByteArray() << 1
                                         << QByteArray("the password holds a blank");
    // The agent user's keys: the field carries the word the transport
    // takes for an empty password.
    QTest::newRow("install without a password")
        << QStringList() << QByteArray() << QByteArray("install 10.0.0.1 bob a.exe Svc start\n") << QByteArray()
        << QByteArray("(the keys word)") << 0 << QByteArray();
    // Not a command: never sent, and the password never shown.
    QTest::newRow("a mistyped describing line")
        << QStringList() << QByteArray() << QByteArray(" d Kestrid h 10.0.0.1 u s3cret\n") << QByteArray()
        << QByteArray() << 1 << QByteArray("a protocol line that begins with a blank is not sent");
    QTest::newRow("a describing line in capitals")
        << QStringList() << QByteArray() << QByteArray("D Kestrid h 10.0.0.1 u s3cret\n") << QByteArray()
        << QByteArray() << 1 << QByteArray("unknown command 'D'");
    QTest::newRow("a password line in --run")
        << QStringList{QStringLiteral("--run"), QStringLiteral("d Kestrid h 10.0.0.1 u pw")} << QByteArray()
        << QByteArray() << QByteArray() << QByteArray() << 1 << QByteArray("cannot come from the command line");
}

void ConsoleTest::passwords()
{
    QFETCH(QStringList, options);
    QFETCH(QByteArray, input);
    QFETCH(QByteArray, commands);
    QFETCH(QByteArray, discoveryPassword);
    QFETCH(QByteArray, installPassword);
    QFETCH(int, status);
    QFETCH(QByteArray, told);
    ConsoleRun run;
    // These scripts take the place of the usual fakes because the test is about the environment
    // they are given, which they record under the names read below.
    run.writeScript(QStringLiteral("quilm0.sh"), recordingScript("discovery"));
    run.writeScript(QStringLiteral("Varnholt.sh"), recordingScript("install"));
    writeInstallFiles(run);
    run.writeFile(QStringLiteral("pw"), "file-s3cret\n");
    QFile::setPermissions(run.path(QStringLiteral("pw")), QFile::ReadOwner | QFile::WriteOwner);
    // Written for every row, although one row uses it. The mode is set so that the console gets as
    // far as reading the file: with other users allowed to read it, the refusal would be about the
    // mode and not about the blank.
    run.writeFile(QStringLiteral("blank"), "two words\n");
    QFile::setPermissions(run.path(QStringLiteral("blank")), QFile::ReadOwner | QFile::WriteOwner);
    QCOMPARE(run.runScript(commands, options, input), status);
    QCOMPARE(recorded(run, QStringLiteral("env.discovery"), "TARVO_PWD"), discoveryPassword);
    // The word cannot be written into the row, as the console hands it to the agent in a variable
    // for the session. The test takes it from the environment recorded by the same script, and
    // first makes sure that it is not empty, since two empty values would be equal as well.
    if (installPassword == "(the keys word)") {
        installPassword = recorded(run, QStringLiteral("env.install"), "KESTRID_KEYS_WORD");
        QVERIFY(!installPassword.isEmpty());
    }
    QCOMPARE(recorded(run, QStringLiteral("env.install"), "TARVO_PWD"), installPassword);
    // Checked for every row, also for those that are refused: error messages about a bad password
    // or a mistyped line must not quote it. The short "s3cret" is part of the passwords from the
    // descriptor, from the file and from the typed lines.
    for (const QByteArray &secret : {QByteArray("s3cret"), QByteArray("two words")}) {
        QVERIFY(!run.out.contains(secret));
        QVERIFY(!run.err.contains(secret));
    }
    // An empty `told` is found in any text, so rows without a message pass here.
    QVERIFY2(run.err.contains(told), run.err.constData());
}

// The rows the console makes runs of name the steps of those runs: a row
// whose raw line names its target ends one run, a row that acts on every
// described target a run a target and the run its field asks for after
// them; a refusal that ends a run ends one of a step some row runs; an
// echoing reply has the line to echo. A row that misses one would start
// runs no reply settles.
void ConsoleTest::commandTableRuns()
{
    // The steps of the whole table are gathered before any row is judged, because a row's refusal
    // may end a run that another row started, also one further down in the table.
    QList<QByteArray> allSteps;
    for (const Protocol::CommandRow &row : Protocol::kCommands)
        for (std::size_t i = 0; i < row.replyCount; ++i)
            if (row.replies[i].step)
                allSteps << row.replies[i].step;
    for (const Protocol::CommandRow &row : Protocol::kCommands) {
        const QByteArray name = *row.prefix ? QByteArray(row.prefix) : QByteArray("(any other line)");
        // The steps of this row alone. Replies without a step settle no run and are left out.
        QList<QByteArray> steps;
        for (std::size_t i = 0; i < row.replyCount; ++i)
            if (row.replies[i].step)
                steps << row.replies[i].step;
        if (row.targetFields > 0)
            QVERIFY2(!steps.isEmpty() && row.targetFields > 4, name.constData());
        // Two steps at least: one reply to settle the run of each target, and one for the run that
        // follows them when the field asks for it.
        if (row.actsOnDescribed)
            QVERIFY2(steps.size() >= 2 && row.afterField > 1, name.constData());
        if (row.refusalEnds)
            QVERIFY2(allSteps.contains(row.refusalEnds), name.constData());
        // The first reply's format needs the placeholder "%1", since that is where the echoed line
        // is put when the console works out which reply to expect.
        if (row.echoes)
            QVERIFY2(QByteArray(row.replies[0].format).contains("%1"), name.constData());
    }
}

// Every row of the command table: the field its row names as a password's
// is masked in the lines shown, in the JSON of a reply that echoes the line
// (the agent's answer to the line mistyped in small letters), and refused
// from --run; a row without one shows its line as it is.
void ConsoleTest::commandTablePasswords_data()
{
    QTest::addColumn<int>("index");
    // The rows are made from the table itself, so a command added there is covered without a
    // change here. The index is passed on and not the row, which would need to be known to Qt's
    // meta-type system to be a column.
    for (std::size_t index = 0; index < std::size(Protocol::kCommands); ++index) {
        const Protocol::CommandRow &row = Protocol::kCommands[index];
        if (row.wholeLine) {
            // A whole line has no field to hold one.
            QCOMPARE(row.passwordField, Protocol::kNoPasswordField);
            continue;
        }
        const QByteArray name = *row.prefix ? QByteArray(row.prefix) : QByteArray("(any other line)");
        QTest::newRow(name.constData()) << int(index);
    }
}

// Runs the same two lines, as the table has them and in small letters, through the output for
// people and the JSON output, and for rows with a password also through --run.
void ConsoleTest::commandTablePasswords()
{
    QFETCH(int, index);
    const Protocol::CommandRow &row = Protocol::kCommands[index];
    const bool masked = row.passwordField != Protocol::kNoPasswordField;
    // Written in small letters, digits and a hyphen on purpose: toLower() leaves it unchanged, so
    // the same text can be searched for and replaced in the mistyped line too.
    const QByteArray secret = "s3cret-pw";
    const QByteArray line = LineOfRow(row, secret);
    const QByteArray mistyped = line.toLower();
    // For a row without a password field the line must be shown untouched, so that a console which
    // masks too much fails just as one that masks too little. The copy is needed because replace()
    // changes the array it is called on.
    const QByteArray shown = masked ? QByteArray(line).replace(secret, "***") : line;
    const QByteArray shownMistyped = masked ? QByteArray(mistyped).replace(secret, "***") : mistyped;
    const QByteArray commands = "raw " + line + "\nraw " + mistyped + "\n";

    // The exchange is checked for both lines, which shows that the mistyped one was masked too:
    // the agent rejects it, but the console has to recognise it as a describing line.
    ConsoleRun people;
    runKeepingGoing(people, true, commands);
    const QByteArrayList exchange = people.exchange();
    QVERIFY2(exchange.contains("-> " + shown), people.out.constData());
    QVERIFY2(exchange.contains("-> " + shownMistyped), people.out.constData());

    // No password file is given this time. The secret can thus come from nowhere but the typed
    // lines.
    ConsoleRun json;
    writeScripts(json);
    json.runScript(commands, {QStringLiteral("--json"), QStringLiteral("--keep-going")});
    QVERIFY2(QJsonDocument::fromJson(json.out).isObject(), json.out.constData());
    if (masked)
        QVERIFY2(json.out.contains(shownMistyped), json.out.constData());

    // The secret must be present in the output of rows that do not mask, which confirms that the
    // line really carried it; without this the check for its absence would prove nothing.
    for (const ConsoleRun *run : {&people, &json}) {
        QCOMPARE(run->out.contains(secret), !masked);
        if (masked)
            QVERIFY2(!run->err.contains(secret), run->err.constData()); // the recap's failures
    }

    if (!masked)
        return;
    // Arguments of a process can be read by other users, so a line with a password is refused from
    // --run. The exchange consists of the stop alone: the agent had been started, but the line
    // never reached it.
    ConsoleRun fromCommandLine;
    writeScripts(fromCommandLine);
    QCOMPARE(fromCommandLine.runScript(QByteArray(), {QStringLiteral("--run"), QString::fromUtf8(line)}), 1);
    QVERIFY(fromCommandLine.err.contains("cannot come from the command line"));
    QVERIFY(!fromCommandLine.out.contains(secret) && !fromCommandLine.err.contains(secret));
    QCOMPARE(fromCommandLine.exchange(), kStopped);
}

void ConsoleTest::passwordDescriptorNotInherited()
{
    // The password file open on descriptor 7 of the console, as a caller's
    // "--password-fd 7 7<file" does; neither the agent nor its scripts may
    // hold it.
    ConsoleRun run;
    // The script lists its own descriptors and those of its parent, the agent, before it records
    // its environment. "ls -l" shows where each one leads, so an inherited password file would
    // appear with its path.
    run.writeScript(QStringLiteral("quilm0.sh"),
                    "ls -l /proc/$$/fd/ /proc/$PPID/fd/ > fds.discovery\n" + recordingScript("discovery"));
    run.writeFile(QStringLiteral("pw"), "fd-s3cret\n");
    run.writeFile(QStringLiteral("commands.txt"), "discover alice@10.0.0.1\n");
    // Started by hand, through a shell: the redirection opens the file on descriptor 7, and the
    // second exec replaces the shell by the console, which inherits it. The word "bash" after the
    // command fills $0, so that "$@" begins with the console's path.
    QProcess console;
    console.setProcessEnvironment(run.environment);
    console.setWorkingDirectory(run.dir());
    console.start(QStringLiteral("bash"),
                  QStringList{QStringLiteral("-c"), QStringLiteral("exec 7<pw; exec \"$@\""), QStringLiteral("bash"),
                              QStringLiteral(KESTRID_CONSOLE)}
                      + run.commonArguments()
                      + QStringList{QStringLiteral("--password-fd"), QStringLiteral("7"), QStringLiteral("-s"),
                                    QStringLiteral("commands.txt")});
    QVERIFY(console.waitForFinished(60000));
    QCOMPARE(console.exitCode(), 0);
    // First the proof that the console did read descriptor 7; otherwise the absence of the file
    // further down could simply mean that it was never opened.
    QCOMPARE(recorded(run, QStringLiteral("env.discovery"), "TARVO_PWD"), QByteArray("fd-s3cret"));
    const QByteArray descriptors = run.file(QStringLiteral("fds.discovery"));
    // Guards against an empty listing, in which the password file would be missing for the wrong
    // reason.
    QVERIFY(descriptors.contains("/proc/"));
    QVERIFY2(!descriptors.contains(run.path(QStringLiteral("pw")).toUtf8()), descriptors.constData());
}

void ConsoleTest::agentEnvironment()
{
    // The agent runs in offline mode (it connects to 127.0.0.1, where the
    // console listens) and with the settings of the status records and
    // of the word for the agent user's keys.
    ConsoleRun run;
    // The script runs as a child of the agent, so the environment it records shows what the
    // console set for the agent and what was passed on to the scripts.
    run.writeScript(QStringLiteral("quilm0.sh"), recordingScript("discovery"));
    QCOMPARE(run.runScript("discover 127.0.0.1\n"), 0);
    QCOMPARE(recorded(run, QStringLiteral("env.discovery"), KESTRID_OFFLINE_VARIABLE), QByteArray("yes"));
    // The directory lies under the state directory of this test and carries the prefix "console.",
    // so sessions do not share one. After the console has ended it must be gone, which is checked
    // while its path is known from the recording.
    const QByteArray statusDir = recorded(run, QStringLiteral("env.discovery"), "KESTRID_STATUS_DIR");
    QVERIFY(statusDir.startsWith(run.stateDir().toUtf8() + "/tarvo/run/console."));
    QVERIFY(!QFile::exists(QString::fromUtf8(statusDir))); // removed with the session
    QVERIFY(recorded(run, QStringLiteral("env.discovery"), "KESTRID_KEYS_WORD").size() > 20);
    // The variable alone shows what was asked for; the trace shows what the agent made of it,
    // namely a connection to the IPv4 address.
    QFile trace(run.outputDir() + QStringLiteral("/Kestrid.trace"));
    QVERIFY(trace.open(QIODevice::ReadOnly));
    QVERIFY(trace.readAll().contains("CreateCallerSocket connecting to [127.0.0.1]"));
}

void ConsoleTest::agentNeverConnectsToIpv6()
{
    // Where "localhost" is ::1 first, another user could listen there on
    // the console's port. In a mount namespace of its own whose
    // /etc/hosts says so, the console's agent still reaches the console.
    if (geteuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("unshare")).isEmpty())
        QSKIP("needs root and unshare for a private /etc/hosts");
    // The file "hosts" is mounted over /etc/hosts in a new mount namespace. Private propagation
    // keeps the mount from spreading to the system on which the tests run, and it disappears with
    // the process.
    ConsoleRun run;
    run.writeFile(QStringLiteral("hosts"), "::1 localhost\n");
    run.writeFile(QStringLiteral("commands.txt"), "ping\n");
    QProcess console;
    console.setProcessEnvironment(run.environment);
    console.setWorkingDirectory(run.dir());
    // "getent" prints the first address for localhost before the shell is replaced by the console,
    // so both write to the same output. The "&&" stop everything if the mount fails, and the
    // console then never runs against the ordinary /etc/hosts.
    console.start(QStringLiteral("unshare"),
                  QStringList{QStringLiteral("--mount"), QStringLiteral("--propagation"), QStringLiteral("private"),
                              QStringLiteral("sh"), QStringLiteral("-c"),
                              QStringLiteral("mount --bind hosts /etc/hosts && getent ahosts localhost | head -n 1 "
                                             "&& exec \"$@\""),
                              QStringLiteral("sh"), QStringLiteral(KESTRID_CONSOLE)}
                      + run.commonArguments() + QStringList{QStringLiteral("-s"), QStringLiteral("commands.txt")});
    QVERIFY(console.waitForFinished(60000));
    const QByteArray out = console.readAllStandardOutput();
    QVERIFY2(out.startsWith("::1 "), out.constData()); // the namespace's localhost
    QCOMPARE(console.exitCode(), 0);
    // The reply to the ping is searched for in the text itself, as this console was not started
    // through ConsoleRun and its output is not kept there.
    QVERIFY(out.contains("<- ") && out.contains("i ping"));
}

// `told` is the message on standard error and `withUsage` says whether it ends by pointing to
// --help. That hint belongs to wrong options, and is left out where the options are fine and a
// file or descriptor is the trouble. Rows may rely on "shared", with mode 0640, and on no other
// file.
void ConsoleTest::usageErrors_data()
{
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<QByteArray>("told");
    QTest::addColumn<bool>("withUsage");

    // Usage errors: one line, the program's name and where to look.
    QTest::newRow("unknown option") << QStringList{QStringLiteral("--bogus")}
                                    << QByteArray("kestrid-console: Unknown option 'bogus'; see --help\n") << true;
    QTest::newRow("an argument") << QStringList{QStringLiteral("ping")}
                                 << QByteArray("kestrid-console: unexpected argument: ping; see --help\n") << true;
    // The argument holds an escape sequence that would set a terminal's title. The message quotes
    // it, so its ESC and BEL must be printed as \x1b and \x07.
    QTest::newRow("an argument that paints") << QStringList{QStringLiteral("ping\x1b]0;T\x07")}
                                             << QByteArray("unexpected argument: ping\\x1b]0;T\\x07; see --help\n") << true;
    QTest::newRow("missing value") << QStringList{QStringLiteral("--script")} << QByteArray("Missing value after") << true;
    QTest::newRow("bad timeout") << QStringList{QStringLiteral("--connect-timeout"), QStringLiteral("soon")}
                                 << QByteArray("--connect-timeout: not a positive number") << true;
    // Not a number at all, as opposed to the last row, where 57 is a proper number but no
    // descriptor of that number is open.
    QTest::newRow("bad descriptor") << QStringList{QStringLiteral("--password-fd"), QStringLiteral("x")}
                                    << QByteArray("--password-fd: not a file descriptor number") << true;
    // The file "pw" does not exist in this test. The message must still be about the two sources,
    // so the options are checked against each other before any of them is read.
    QTest::newRow("two password sources")
        << QStringList{QStringLiteral("--password-fd"), QStringLiteral("0"), QStringLiteral("--password-file"),
                       QStringLiteral("pw")}
        << QByteArray("exclude each other") << true;
    QTest::newRow("two JSON forms") << QStringList{QStringLiteral("--json"), QStringLiteral("--json-lines")}
                                    << QByteArray("--json and --json-lines exclude each other") << true;
    // File errors say why, before the agent starts.
    QTest::newRow("output directory") << QStringList{QStringLiteral("-o"), QStringLiteral("/proc/nope")}
                                      << QByteArray("cannot create the output directory /proc/nope: No such file or directory")
                                      << false;
    QTest::newRow("script") << QStringList{QStringLiteral("-s"), QStringLiteral("missing.txt")}
                            << QByteArray("cannot read the script missing.txt: No such file or directory") << false;
    QTest::newRow("inventory") << QStringList{QStringLiteral("-i"), QStringLiteral("missing.ini")}
                               << QByteArray("cannot read the inventory missing.ini: No such file or directory") << false;
    QTest::newRow("password file") << QStringList{QStringLiteral("--password-file"), QStringLiteral("missing")}
                                   << QByteArray("--password-file missing: cannot be read: No such file or directory")
                                   << false;
    QTest::newRow("password file others may read")
        << QStringList{QStringLiteral("--password-file"), QStringLiteral("shared")}
        << QByteArray("--password-file shared: refused, other users may read it (mode 0640)") << false;
    // Without a script the commands are read from descriptor 0, and the password would be taken
    // from the same stream, hence the demand for --script.
    QTest::newRow("password from the commands' input") << QStringList{QStringLiteral("--password-fd"), QStringLiteral("0")}
                                                       << QByteArray("--password-fd 0 needs --script") << false;
    // The test has no terminal, so the question for the password cannot be asked. The message
    // names an option that works without one.
    QTest::newRow("-K without a terminal") << QStringList{QStringLiteral("-K")}
                                           << QByteArray("-K: no terminal to ask on; --become-password-file") << false;
    QTest::newRow("two sudo password sources")
        << QStringList{QStringLiteral("-K"), QStringLiteral("--become-password-file"), QStringLiteral("pw")}
        << QByteArray("-K, --become-password-fd and --become-password-file exclude each other") << true;
    QTest::newRow("a sudo password file others may read")
        << QStringList{QStringLiteral("--become-password-file"), QStringLiteral("shared")}
        << QByteArray("--become-password-file shared: refused, other users may read it (mode 0640)") << false;
    // A value with commas is an inventory written out in the option and not the name of a file; it
    // holds a and b. A limit that names something else is refused at once and not treated as an
    // empty choice.
    QTest::newRow("a limit that names nothing") << QStringList{QStringLiteral("-i"), QStringLiteral("a,b,"),
                                                               QStringLiteral("--limit"), QStringLiteral("c")}
                                                << QByteArray("--limit: c is not in the inventory") << false;
    QTest::newRow("closed password descriptor") << QStringList{QStringLiteral("--password-fd"), QStringLiteral("57")}
                                                << QByteArray("--password-fd 57: no such open file descriptor") << false;
}

void ConsoleTest::usageErrors()
{
    QFETCH(QStringList, arguments);
    QFETCH(QByteArray, told);
    QFETCH(bool, withUsage);
    ConsoleRun run;
    // Owner read and write plus group read make the mode 0640 that two rows expect in their
    // message. The one bit for the group is enough for a refusal.
    run.writeFile(QStringLiteral("shared"), "pw\n");
    QFile::setPermissions(run.path(QStringLiteral("shared")), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup);
    // All of these errors end with 1 and with a single line on standard error. The long usage text
    // must not appear, and standard output stays empty, so that a caller who reads it gets nothing
    // to misinterpret.
    QCOMPARE(run.run(arguments), 1);
    QVERIFY2(run.err.contains(told), run.err.constData());
    QVERIFY(!run.err.contains("Usage: "));
    QCOMPARE(run.err.count('\n'), 1);
    QCOMPARE(run.err.endsWith("; see --help\n"), withUsage);
    QVERIFY(run.out.isEmpty());
    // Nothing started: no agent, so no output directory.
    QVERIFY(!QFile::exists(run.stateDir() + QStringLiteral("/tarvo/kestrid-out")));
}

void ConsoleTest::notDumpable()
{
    // The console holds passwords: it is not dumpable, so the kernel gives
    // its /proc files to root, not to its user. Seen from the agent it
    // starts, with the console run as a user of no account.
    if (geteuid() != 0 || QStandardPaths::findExecutable(QStringLiteral("setpriv")).isEmpty())
        QSKIP("needs root and setpriv to run the console as another user");
    // Looks upwards from 61000 for a number without an account. Such a user owns no other process
    // or file that could disturb the result, and the test does not depend on the accounts of the
    // system.
    uid_t uid = 61000;
    while (getpwuid(uid))
        ++uid;
    ConsoleRun run;
    // The agent's parent is the console, so $PPID leads to the console's entry in /proc. The owner
    // is written to a file, after which the agent ends without connecting; the console's status is
    // of no interest and is not checked.
    run.writeScript(QStringLiteral("agent"), "stat -c %u /proc/$PPID/status >owner\n");
    // The files were written by root. The console will run as the other user and has to write in
    // this directory, so this must come after the last file is written and before the run.
    QVERIFY(QProcess::execute(QStringLiteral("chown"), {QStringLiteral("-R"), QStringLiteral("%1:%1").arg(uid), run.dir()}) == 0);
    const QString id = QString::number(uid);
    // setpriv is the program started here, and the console with its options is the tail of its
    // arguments. No supplementary groups remain, so root's groups give no access by accident.
    run.run({QStringLiteral("--reuid=") + id, QStringLiteral("--regid=") + id, QStringLiteral("--clear-groups"),
             QStringLiteral(KESTRID_CONSOLE), QStringLiteral("--agent"), run.path(QStringLiteral("agent")),
             QStringLiteral("--connect-timeout"), QStringLiteral("5"), QStringLiteral("-c"), QStringLiteral("ping")},
            {}, QStringLiteral("setpriv"));
    // 0 is root. For a dumpable process the kernel would show the uid chosen above.
    QCOMPARE(run.file(QStringLiteral("owner")).trimmed(), QByteArray("0"));
}

// Each row names texts that must appear and texts that must not, on either output. The second list
// often holds the start of a describing line, "-> d ...", which proves that a refusal came before
// anything was sent. operatorRules() adds a password file to every row and writes "hosts.ini",
// which rows use through `inventory`.
void ConsoleTest::operatorRules_data()
{
    QTest::addColumn<QByteArray>("commands");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<int>("status");
    QTest::addColumn<QByteArrayList>("shown");    // on either output
    QTest::addColumn<QByteArrayList>("notShown");

    const QStringList inventory = {QStringLiteral("-i"), QStringLiteral("hosts.ini")};
    QTest::newRow("a removal off a terminal without --yes")
        << QByteArray("install 10.0.0.1 bob a.exe Svc start\nremove\n") << QStringList() << 1
        << QByteArrayList{"remove: no terminal to confirm on; remove --yes (or the console's --yes) removes without asking",
                          "  bob@10.0.0.1:22, service Svc"}
        << QByteArrayList{"-> d RemoveService"};
    // The same commands as in the row before, with the consent given once for the whole session.
    // The description sent holds the full path of a.exe, which is why the text expected is split
    // around the directory of the test.
    QTest::newRow("the console's --yes")
        << QByteArray("install 10.0.0.1 bob a.exe Svc start\nremove\n") << QStringList{QStringLiteral("--yes")} << 0
        << QByteArrayList{"-> d GetHostInfo 10.0.0.1 10.0.0.1 bob *** /", "/a.exe Svc stop 0"} << QByteArrayList();
    // The removal ends with 11, yet it counts as a host left unchanged and the status is 0:
    // without systemd there is no service to take away.
    QTest::newRow("a removal where systemd does not run")
        << QByteArray("install 10.0.0.1 bob a.exe NoSystemd start\nremove --yes\n") << QStringList() << 0
        << QByteArrayList{"bob@10.0.0.1:22  nothing to remove: the target does not run systemd",
                          "  1 host(s): 0 changed, 1 unchanged"}
        << QByteArrayList{"failed, 11"};
    // One letter short of "loose". An unknown name is not tried as a host name when there is an
    // inventory, so a typing error does not lead to a connection elsewhere.
    QTest::newRow("a name outside the inventory")
        << QByteArray("discover loos\n") << inventory << 1
        << QByteArrayList{"discover: loos is not in the inventory; did you mean loose?"} << QByteArrayList{"-> d Kestrid"};
    QTest::newRow("two letters swapped: the host, not the group")
        << QByteArray("discover bd1\n") << inventory << 1
        << QByteArrayList{"discover: bd1 is not in the inventory; did you mean db1?"} << QByteArrayList{"-> d Kestrid"};
    // A full name outside the inventory: its first label, or nothing; never "all".
    QTest::newRow("a full name of an inventory host")
        << QByteArray("discover db1.example.com\n") << inventory << 1
        << QByteArrayList{"discover: db1.example.com is not in the inventory; did you mean db1?"} << QByteArrayList{"-> d Kestrid"};
    QTest::newRow("a full name close to nothing")
        << QByteArray("discover mail.example.org\n") << inventory << 1
        << QByteArrayList{"discover: mail.example.org is not in the inventory (USER@HOST"}
        << QByteArrayList{"did you mean", "-> d Kestrid"};
    // "web:!w2" leaves w1, at 10.0.0.1. Both "all" and "web" are cut down to it, and the addresses
    // of the three other hosts may not turn up in any output.
    QTest::newRow("--limit narrows every command")
        << QByteArray("discover all\ninstall web admin a.exe Svc start\n")
        << inventory + QStringList{QStringLiteral("--limit"), QStringLiteral("web:!w2")} << 0
        << QByteArrayList{"-> d Kestrid 10.0.0.1 10.0.0.1 deploy", "-> d InstallService 10.0.0.1 10.0.0.1 admin"}
        << QByteArrayList{"10.0.0.2", "10.0.0.3", "10.0.0.7"};
    // The host exists, but the limit excludes it. This is an error with status 1 and not a command
    // that did nothing and succeeded.
    QTest::newRow("--limit leaves nothing")
        << QByteArray("discover db1\n") << inventory + QStringList{QStringLiteral("-l"), QStringLiteral("web")} << 1
        << QByteArrayList{"discover: no host of db1 is within --limit web"} << QByteArrayList{"-> d Kestrid"};
    QTest::newRow("USER@HOST:PORT and [V6]:PORT, through the console's ssh configuration")
        << QByteArray("discover bob@10.0.0.8:2222 [fe80::1]:2200 --user u\n") << QStringList() << 0
        << QByteArrayList{"-> d Kestrid 10.0.0.8_2222 10.0.0.8_2222 u ", "-> d Kestrid fe80::1_2200 fe80::1_2200 u ",
                          "u@10.0.0.8:2222  done", "u@[fe80::1]:2200  done"}
        << QByteArrayList{":2222:22"};
    QTest::newRow("USER@HOST and an address outside it")
        << QByteArray("discover bob@elsewhere 10.0.0.8\n") << inventory << 0
        << QByteArrayList{"-> d Kestrid elsewhere elsewhere bob ", "-> d Kestrid 10.0.0.8 10.0.0.8 "}
        << QByteArrayList{"not in the inventory"};
    // The current directory's file, by its full path; a missing one says where it was looked for.
    QTest::newRow("a relative EXE from the current directory")
        << QByteArray("install 10.0.0.1 bob ./a.exe Svc start\n") << QStringList() << 0
        << QByteArrayList{"/a.exe Svc start 0\n"} << QByteArrayList{"./a.exe", "-> d InstallService 10.0.0.1 10.0.0.1 bob *** a.exe"};
    // The file is looked for on this side before the line is sent, so a wrong path is reported
    // with the full path that was tried and not as a failure of the target.
    QTest::newRow("a missing EXE")
        << QByteArray("install 10.0.0.1 bob nothere.exe Svc start\n") << QStringList() << 1
        << QByteArrayList{"install: no file /", "/nothere.exe (a relative path is taken from the current directory)"}
        << QByteArrayList{"-> d InstallService"};
    // With no terminal the question about the host key cannot be put to anybody, and the discovery
    // is refused before it is sent.
    QTest::newRow("--host-keys ask without a terminal")
        << QByteArray("discover bob@10.0.0.8\n") << QStringList{QStringLiteral("--host-keys"), QStringLiteral("ask")} << 1
        << QByteArrayList{"--host-keys ask: no terminal to ask on for the key of 10.0.0.8"}
        << QByteArrayList{"-> d Kestrid"};
    // The list of allowed characters itself contains a percent sign, which the message template
    // has to escape. The texts that must not appear are what a template leaves behind when it is
    // not filled in correctly.
    QTest::newRow("a refused host, its message filled")
        << QByteArray("discover -x\n") << QStringList() << 1
        << QByteArrayList{"discover: refused target '-x': a host is letters, digits and . _ : % -, not beginning with -"}
        << QByteArrayList{"%%", "%1", "%2"};
    // Shells report a process ended by signal n as 128 + n; 143 - 128 = 15, which is SIGTERM. The
    // number must stand in the message, not the letter.
    QTest::newRow("a run ended by a signal, its number filled")
        << QByteArray("install 10.0.0.1 bob a.exe Signalled start\n") << QStringList() << 2
        << QByteArrayList{"bob@10.0.0.1:22  failed, 143: ended by signal 15\n"} << QByteArrayList{"signal n"};
    // A host with a port of its own is reached over SSH: its password goes.
    QTest::newRow("a loopback inventory host with a port")
        << QByteArray("discover gamma\n") << inventory << 0 << QByteArrayList{"-> d Kestrid gamma gamma u ***"}
        << QByteArrayList{"is this machine"};
    // The scripts work on this machine without a login, so a password would be of no use and is
    // left out of the line, although one was given. The user is told, as the "u@" might suggest
    // otherwise.
    QTest::newRow("this machine: no password, and why")
        << QByteArray("discover u@127.0.0.1\n") << QStringList() << 0
        << QByteArrayList{"-> d Kestrid 127.0.0.1 127.0.0.1 u \n",
                          "u@127.0.0.1 is this machine to the scripts (they are given 127.0.0.1, ::1 or localhost): "
                          "its discovery runs here without a login; no password sent"}
        << QByteArrayList{"***"};
    // Batches: the next only after the one before succeeded.
    QTest::newRow("--serial 1 after a failure")
        << QByteArray("install 10.0.0.1,10.0.0.2,10.0.0.3 bob a.exe Fails start\n")
        << QStringList{QStringLiteral("--serial"), QStringLiteral("1")} << 4
        << QByteArrayList{"2 host(s) not started: 1 failed, more than --max-fail 0 allows",
                          "bob@10.0.0.2:22  -     not started", "  3 host(s): 0 changed, 0 unchanged, 1 failed, 2 not started"}
        << QByteArrayList{"-> d InstallService 10.0.0.2"};
    // Batches of one host. After the first failure 1 is not more than the 1 allowed, so the second
    // host is started; after its failure 2 is more than 1, and the third is left out. In the row
    // before, with the default of 0, the first failure is enough.
    QTest::newRow("--serial 1 --max-fail 1")
        << QByteArray("install 10.0.0.1,10.0.0.2,10.0.0.3 bob a.exe Fails start\n")
        << QStringList{QStringLiteral("--serial"), QStringLiteral("1"), QStringLiteral("--max-fail"), QStringLiteral("1")} << 4
        << QByteArrayList{"-> d InstallService 10.0.0.2", "1 host(s) not started: 2 failed, more than --max-fail 1 allows",
                          "  3 host(s): 0 changed, 0 unchanged, 2 failed, 1 not started"}
        << QByteArrayList{"-> d InstallService 10.0.0.3"};
    // Three hosts in batches of two: the third forms a batch of its own and starts because the
    // first batch went well.
    QTest::newRow("--serial 2, every batch well")
        << QByteArray("install 10.0.0.1,10.0.0.2,10.0.0.3 bob a.exe Svc start\n")
        << QStringList{QStringLiteral("--serial"), QStringLiteral("2")} << 0
        << QByteArrayList{"-> d InstallService 10.0.0.3", "  3 host(s): 3 changed, 0 unchanged"} << QByteArrayList{"not started\n   "};
}

// The rules an operator relies on, each with what it shows and what it
// never does.
void ConsoleTest::operatorRules()
{
    QFETCH(QByteArray, commands);
    QFETCH(QStringList, options);
    QFETCH(int, status);
    QFETCH(QByteArrayList, shown);
    QFETCH(QByteArrayList, notShown);
    ConsoleRun run;
    writeScripts(run);
    // "gamma" is added here and not in kInventory, because the row "all" of inventory() lists
    // every host of that constant.
    run.writeFile(QStringLiteral("hosts.ini"), kInventory + "[far]\ngamma ansible_host=127.0.0.1 ansible_port=2299 ansible_user=u\n");
    run.writeFile(QStringLiteral("pw"), "pw\n");
    QFile::setPermissions(run.path(QStringLiteral("pw")), QFile::ReadOwner | QFile::WriteOwner);
    QCOMPARE(run.runScript(commands, options + QStringList{QStringLiteral("--password-file"), run.path(QStringLiteral("pw"))}),
             status);
    // The rows do not say on which stream a text belongs; they are about whether a person at a
    // terminal gets to see it.
    const QByteArray both = run.out + run.err;
    for (const QByteArray &text : shown)
        QVERIFY2(both.contains(text), both.constData());
    for (const QByteArray &text : notShown)
        QVERIFY2(!both.contains(text), both.constData());
}

// Here the order of the rows' lines is the point: each sent line is followed by its reply before
// the next one is sent. One row has the discoveries, which share an agent in this exchange, the
// other the installs, for which agents are started.
void ConsoleTest::forksBound_data()
{
    QTest::addColumn<QByteArray>("command");
    QTest::addColumn<QByteArrayList>("exchange");

    QTest::newRow("discoveries") << QByteArray("discover 10.0.0.1 10.0.0.2 --user u\n")
                                 << QByteArrayList{"-> d Kestrid 10.0.0.1 10.0.0.1 u ", "<- d Kestrid 0 ",
                                                   "-> d Kestrid 10.0.0.2 10.0.0.2 u ", "<- d Kestrid 0 "};
    QTest::newRow("installs") << QByteArray("install 10.0.0.1,10.0.0.2 u a.exe Svc start\n")
                              << QByteArrayList{"-> d InstallService 10.0.0.1 10.0.0.1 u *** a.exe Svc start 0",
                                                "<- d InstallService 0 ",
                                                "-> d InstallService 10.0.0.2 10.0.0.2 u *** a.exe Svc start 0",
                                                "<- d InstallService 0 "};
}

// --forks 1: the second host's line goes out only after the first's reply.
void ConsoleTest::forksBound()
{
    QFETCH(QByteArray, command);
    QFETCH(QByteArrayList, exchange);
    ConsoleRun run;
    writeScripts(run);
    QCOMPARE(run.runScript(command, {QStringLiteral("--forks"), QStringLiteral("1")}), 0);
    // Neither list is sorted. If both hosts ran at once, the two sent lines would stand next to
    // each other and the comparison would fail.
    QCOMPARE(run.exchange(), exchange + kStopped);
    // The default stands in --help.
    QCOMPARE(run.run({QStringLiteral("--help")}), 0);
    // simplified() turns line breaks and runs of blanks into single blanks, so that the place
    // where the help text is wrapped does not matter.
    QVERIFY(run.out.simplified().contains("At most this many hosts at a time (default: 5)."));
}

void ConsoleTest::hostileText_data()
{
    // What a hostile target or inventory sends, on each way it is shown:
    // no control sequence reaches a terminal, and each is shown escaped.
    QTest::addColumn<QByteArray>("commands");
    QTest::addColumn<QStringList>("options");
    QTest::addColumn<QByteArray>("inventory");
    QTest::addColumn<QByteArrayList>("shown");   // on either output

    const QByteArray reason = "ssh: \\x1b]0;TITLE\\x07 \\u009b2J \\x1b[5m";
    QTest::newRow("a reason, under its reply and in the table")
        << QByteArray("discover alice@10.0.0.9 alice@10.0.0.1\n") << QStringList() << QByteArray()
        << QByteArrayList{"   reason: " + reason + "\n", "host unreachable  ", "    " + reason + "\n  alice@10.0.0.1:22  0 "};
    QTest::newRow("facts, in their table and in the recap")
        << QByteArray("discover alice@10.0.0.1\ndiscover alice@10.0.0.1 alice@10.0.0.2\n") << QStringList() << QByteArray()
        << QByteArrayList{"    os_name         Deb\\u009b31mian\n", "    kernel_release  6.1\\u009d0;T\\u009c\n",
                          "Deb\\u009b31mian, kernel 6.1\\u009d0;T\\u009c\n"};
    QTest::newRow("followed trace lines and the trace command")
        << QByteArray("raw d Kestrid 10.0.0.1 10.0.0.1 alice pw\ntrace 40\n") << QStringList{QStringLiteral("-t")} << QByteArray()
        << QByteArrayList{"Kestrid.sh stdout [painted \\x1b]0;TITLE\\x07 \\u009b31m "};
    QTest::newRow("a host agent's followed trace lines, named by their host")
        << QByteArray("discover alice@10.0.0.1\n") << QStringList{QStringLiteral("-t")} << QByteArray()
        << QByteArrayList{"trace> alice@10.0.0.1:22: ", "Kestrid.sh stdout [painted \\x1b]0;TITLE\\x07 \\u009b31m "};
    QTest::newRow("an inventory's ignored variable")
        << QByteArray("ping\n") << QStringList() << QByteArray("w1 ansible_host=10.0.0.1 col\x1b]0;TITLE\x07our=blue\n")
        << QByteArrayList{"ignored the variable col\\x1b]0;TITLE\\x07our"};
    QTest::newRow("an inventory's refused name")
        << QByteArray("ping\n") << QStringList() << QByteArray("w\xc2\x9b" "1 ansible_host=10.0.0.1\n")
        << QByteArrayList{"refused host name: w\\u009b1"};
    QTest::newRow("a refused command's words")
        << QByteArray("discover alice@10.0.0.1\x1b[2J\n") << QStringList() << QByteArray()
        << QByteArrayList{"refused target 'alice@10.0.0.1\\x1b[2J'"};
    QTest::newRow("JSON: the raw values, escaped JSON's way")
        << QByteArray("discover alice@10.0.0.9 alice@10.0.0.1\n") << QStringList{QStringLiteral("--json")} << QByteArray()
        << QByteArrayList{"\"ssh: \\u001b]0;TITLE\\u0007 \\u009b2J \\u001b[5m\"", "\"Deb\\u009b31mian\""};
    QTest::newRow("JSON lines")
        << QByteArray("discover alice@10.0.0.9\n") << QStringList{QStringLiteral("--json-lines")} << QByteArray()
        << QByteArrayList{"\"ssh: \\u001b]0;TITLE\\u0007 \\u009b2J \\u001b[5m\""};
}

void ConsoleTest::hostileText()
{
    QFETCH(QByteArray, commands);
    QFETCH(QStringList, options);
    QFETCH(QByteArray, inventory);
    QFETCH(QByteArrayList, shown);
    ConsoleRun run;
    // Replaces the discovery script by the one that prints control sequences. No row installs
    // anything, so the control script is not written.
    run.writeScript(QStringLiteral("quilm0.sh"), kHostileDiscovery);
    if (!inventory.isEmpty()) {
        run.writeFile(QStringLiteral("hosts.ini"), inventory);
        options << QStringLiteral("-i") << QStringLiteral("hosts.ini");
    }
    run.runScript(commands, options + QStringList{QStringLiteral("--keep-going")});
    const QByteArray both = run.out + run.err;
    // Both outputs are searched as one text, and a single raw control anywhere fails the row, also
    // one in a place that `shown` does not mention. On failure 80 bytes are printed in
    // hexadecimal, starting up to 40 before the spot, since printing them raw would have the very
    // effect on the terminal that the test is about.
    const qsizetype raw = rawControlAt(both);
    QVERIFY2(raw < 0, both.mid(qMax<qsizetype>(0, raw - 40), 80).toHex(' ').constData());
    for (const QByteArray &text : shown)
        QVERIFY2(both.contains(text), both.constData());
    // The check that follows needs one whole document, which --json-lines does not give, so it is
    // limited to the row with --json.
    if (!options.contains(QStringLiteral("--json")))
        return;
    // The same values come back from the document.
    const QJsonArray replies = QJsonDocument::fromJson(run.out).object().value(QStringLiteral("replies")).toArray();
    QStringList reasons;
    for (const QJsonValue &reply : replies)
        reasons << reply.toObject().value(QStringLiteral("reason")).toString();
    // Escaping must not alter the data: once parsed, the reason holds the real control characters
    // again. The literal is split after \x9b because a hexadecimal escape goes on for as long as
    // digits follow, and would take in the 2 of "2J".
    QVERIFY2(reasons.contains(QString::fromUtf8("ssh: \x1b]0;TITLE\x07 \xc2\x9b" "2J \x1b[5m")), run.out.constData());
}

// A main function with a QCoreApplication and without any GUI, so the tests run where there is no
// display.
QTEST_GUILESS_MAIN(ConsoleTest)
#include "tst_console.moc"
