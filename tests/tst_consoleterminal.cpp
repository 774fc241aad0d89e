// The console on a terminal: a pseudo-terminal made by the test stands in
// for the user's. The password prompt does not echo and the password
// reaches neither the output nor the history file; lines that carry a
// password and refused lines stay out of the history; Ctrl-C drops a typed
// line at the prompt, stops the agent during a wait, and kills it when it
// is stopping; a session ends with 0 unless the agent failed; SIGTERM and
// SIGHUP end it cleanly; the verbosity and version flags as operators type them.
#include "consolerun.h"
#include "consoleterminal.h"

#include <QDeadlineTimer>
#include <QFile>
#include <QProcessEnvironment>
#include <QRegularExpression>
#include <QTest>

#include <cerrno>
#include <csignal>
#include <poll.h>
#include <pty.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

namespace {

const char kHistory[] = "state/tarvo/kestrid-console_history";


mode_t modeOf(const QString &path)
{
    struct stat status {};
    stat(QFile::encodeName(path).constData(), &status);
    return status.st_mode & 0777;
}

} // namespace

class ConsoleTerminalTest : public QObject
{
    Q_OBJECT

private slots:
    void passwordPrompt();
    void history_data();
    void history();
    void historyOfTableRows();
    void interruptAtPrompt();
    void interrupt_data();
    void interrupt();
    void severalHosts();
    void completesInventoryNames();
    void flags_data();
    void flags();
    void becomePasswordAskedOnce();
    void endingSignals_data();
    void endingSignals();
};

void ConsoleTerminalTest::passwordPrompt()
{
    ConsoleRun run;
    run.writeScript(QStringLiteral("quilm0.sh"), "cat /proc/$$/environ > \"env.$TARVO_HOST\"\nexit 0\n");
    Terminal terminal(run, run.commonArguments());
    QVERIFY(terminal.waitFor("kestrid> "));
    terminal.type("discover alice@10.0.0.1\r");
    QVERIFY(terminal.waitFor("Password for alice@10.0.0.1"));
    terminal.type("pty-s3cret\r");
    QVERIFY(terminal.waitFor("-> d Kestrid 10.0.0.1 10.0.0.1 alice ***"));
    QVERIFY(terminal.waitFor("<- "));
    QVERIFY(terminal.waitFor("d Kestrid 0 "));
    QVERIFY(terminal.waitFor("kestrid> "));
    // A raw line with a password: shown masked, kept out of the history.
    terminal.type("d Kestrid h 10.0.0.2 bob rawpw9\r");
    QVERIFY(terminal.waitFor("-> d Kestrid h 10.0.0.2 bob ***"));
    QVERIFY(terminal.waitFor("kestrid> "));
    terminal.type("\x04");
    QCOMPARE(terminal.waitForExit(), 0);

    QVERIFY(run.file(QStringLiteral("env.10.0.0.1")).contains(QByteArray("TARVO_PWD=pty-s3cret\0", 21)));
    QVERIFY2(!terminal.output.contains("pty-s3cret"), terminal.output.constData());
    const QByteArray history = run.file(QString::fromLatin1(kHistory));
    QVERIFY(history.contains("discover"));
    QVERIFY(!history.contains("s3cret"));
    QVERIFY(!history.contains("rawpw9"));
    QVERIFY(!history.contains("10.0.0.2"));
    QCOMPARE(modeOf(run.path(QString::fromLatin1(kHistory))), mode_t(0600));
    QCOMPARE(modeOf(run.path(QStringLiteral("state/tarvo"))), mode_t(0700));
}

void ConsoleTerminalTest::history_data()
{
    // A line typed at the prompt, what the console then shows, and whether
    // the line is kept in the history.
    QTest::addColumn<QByteArray>("typed");
    QTest::addColumn<QByteArray>("shown");
    QTest::addColumn<bool>("kept");

    QTest::newRow("an indented describing line")
        << QByteArray(" d Kestrid h 10.0.0.2 u s3cret-a") << QByteArray("a protocol line that begins with a blank is not sent")
        << false;
    QTest::newRow("a describing line in capitals")
        << QByteArray("D Kestrid h 10.0.0.2 u s3cret-b") << QByteArray("unknown command 'D'") << false;
    QTest::newRow("its command word in small letters")
        << QByteArray("d kestrid h 10.0.0.2 u s3cret-c") << QByteArray("-> d kestrid h 10.0.0.2 u ***") << false;
    QTest::newRow("an indented install line")
        << QByteArray("   d InstallService h 10.0.0.2 u s3cret-d e s start 0")
        << QByteArray("a protocol line that begins with a blank is not sent") << false;
    QTest::newRow("a typo") << QByteArray("pnig") << QByteArray("unknown command 'pnig'") << false;
    QTest::newRow("an indented command") << QByteArray("   ping") << QByteArray("-> i ping") << true;
}

void ConsoleTerminalTest::history()
{
    QFETCH(QByteArray, typed);
    QFETCH(QByteArray, shown);
    QFETCH(bool, kept);
    ConsoleRun run;
    Terminal terminal(run, run.commonArguments());
    QVERIFY(terminal.waitFor("kestrid> "));
    terminal.type(typed + "\r");
    QVERIFY2(terminal.waitFor(shown), terminal.output.constData());
    QVERIFY(terminal.waitFor("kestrid> "));
    terminal.type("\x04");
    // A refused line or a failed reply is no failure of the session.
    QCOMPARE(terminal.waitForExit(), 0);
    // What the terminal echoed while typing aside, the password is not shown.
    const QByteArray afterTyping = terminal.output.mid(terminal.output.indexOf(shown));
    QVERIFY2(!afterTyping.contains("s3cret"), terminal.output.constData());
    const QByteArray history = run.file(QString::fromLatin1(kHistory));
    QCOMPARE(history.contains(typed.trimmed()), kept);
    QVERIFY(!history.contains("s3cret"));
}

// Every row of the command table with a password field: its line, typed
// as it is and as `raw LINE`, is shown masked and stays out of the history.
void ConsoleTerminalTest::historyOfTableRows()
{
    ConsoleRun run;
    Terminal terminal(run, run.commonArguments());
    QVERIFY(terminal.waitFor("kestrid> "));
    QByteArrayList secrets;
    for (const Protocol::CommandRow &row : Protocol::kCommands) {
        if (row.passwordField == Protocol::kNoPasswordField)
            continue;
        const QByteArray secret = "s3cret-" + QByteArray::number(secrets.size());
        secrets << secret;
        const QByteArray line = LineOfRow(row, secret);
        for (const QByteArray &typed : {line, "raw " + line}) {
            terminal.type(typed + "\r");
            QVERIFY2(terminal.waitFor("-> " + QByteArray(line).replace(secret, "***")), terminal.output.constData());
            QVERIFY(terminal.waitFor("kestrid> "));
        }
    }
    QVERIFY(!secrets.isEmpty());
    terminal.type("ping\r");
    QVERIFY(terminal.waitFor("<- "));
    QVERIFY(terminal.waitFor("kestrid> "));
    terminal.type("\x04");
    QCOMPARE(terminal.waitForExit(), 0);
    const QByteArray history = run.file(QString::fromLatin1(kHistory));
    QVERIFY(history.contains("ping"));
    for (const QByteArray &secret : secrets)
        QVERIFY2(!history.contains(secret), history.constData());
}

void ConsoleTerminalTest::interruptAtPrompt()
{
    ConsoleRun run;
    Terminal terminal(run, run.commonArguments());
    QVERIFY(terminal.waitFor("kestrid> "));
    terminal.type("abc");
    QVERIFY(terminal.waitFor("abc"));
    terminal.type("\x03");
    QVERIFY(terminal.waitFor("kestrid> "));
    terminal.type("ping\r");
    QVERIFY(terminal.waitFor("-> i ping"));
    QVERIFY(terminal.waitFor("i ping"));
    // Ctrl-D typed ahead of the prompt would be lost: the terminal is not
    // in libedit's hands while a command waits.
    QVERIFY(terminal.waitFor("kestrid> "));
    terminal.type("\x04");
    QCOMPARE(terminal.waitForExit(), 0);
    QVERIFY(!terminal.output.contains("abcping"));
}

void ConsoleTerminalTest::interrupt_data()
{
    // Keys to type and the text to wait for, in turn; then Ctrl-C.
    QTest::addColumn<QByteArrayList>("steps");
    QTest::addColumn<QByteArray>("told");

    // The discovery hangs; the first Ctrl-C says what still runs, the
    // second stops the agent, which answers at once.
    QTest::newRow("during a command")
        << QByteArrayList{"discover slow@127.0.0.1\r", "-> d Kestrid 127.0.0.1 127.0.0.1 slow", "\x03",
                          "still running: discovery of this machine (127.0.0.1)", "", "Ctrl-C again within 3 s ends the agent"}
        << QByteArray("i stop 0");
    // After a reboot the host's agent waits about ten seconds at its stop
    // for a confirmation that never comes; a double Ctrl-C stops the
    // session's agent, a third kills them, and the recap still shows.
    QTest::newRow("while the agent stops")
        << QByteArrayList{"remove Svc 10.0.0.1 --reboot 0\r", "Remove Svc from 1 host(s) and reboot them now? [y/N]", "y\r",
                          "(empty: the agent user's own keys): ", "\r", "RebootServerFinished 0", "\x03", "still running: ", "\x03", "interrupted: sent"}
        << QByteArray("killed the agent");
}

void ConsoleTerminalTest::interrupt()
{
    QFETCH(QByteArrayList, steps);
    QFETCH(QByteArray, told);
    ConsoleRun run;
    run.writeScript(QStringLiteral("quilm0.sh"), "[ \"$TARVO_USER\" = slow ] && exec sleep 30\nexit 0\n");
    run.writeScript(QStringLiteral("Varnholt.sh"), "exit 0\n");
    Terminal terminal(run, run.commonArguments());
    QVERIFY(terminal.waitFor("kestrid> "));
    terminal.type("discover 127.0.0.1\r");
    QVERIFY(terminal.waitFor("d Kestrid 0 "));
    QVERIFY(terminal.waitFor("kestrid> "));
    for (qsizetype step = 0; step + 1 < steps.size(); step += 2) {
        terminal.type(steps.at(step));
        QVERIFY(terminal.waitFor(steps.at(step + 1)));
    }
    terminal.type("\x03");
    QVERIFY2(terminal.waitFor(told), terminal.output.constData());
    QVERIFY2(terminal.waitFor(" host(s): "), terminal.output.constData()); // the recap's totals
    QCOMPARE(terminal.waitForExit(), 130);
    // The run the agent ended still answers, and is shown with its host.
    if (QTest::currentDataTag() == QByteArray("during a command"))
        QVERIFY2(terminal.output.contains("   this machine (127.0.0.1)  failed"), terminal.output.constData());

    // The agent is gone.
    const QRegularExpression pid(QStringLiteral("agent connected \\(pid (\\d+)"));
    const QRegularExpressionMatch match = pid.match(QString::fromUtf8(terminal.output));
    QVERIFY(match.hasMatch());
    QCOMPARE(kill(pid_t(match.captured(1).toInt()), 0), -1);
}

void ConsoleTerminalTest::severalHosts()
{
    // 10.0.0.1 fails at once; 10.0.0.2 answers once the test says so.
    ConsoleRun run;
    run.writeScript(QStringLiteral("quilm0.sh"),
                    "[ \"$TARVO_HOST\" = 10.0.0.2 ] && { while [ ! -e go ]; do sleep 0.05; done; exit 0; }\nexit 3\n");
    Terminal terminal(run, run.commonArguments());
    QVERIFY(terminal.waitFor("kestrid> "));
    // Tab completes a command's name.
    terminal.type("disc\t");
    QVERIFY(terminal.waitFor("discover "));
    terminal.type("a@10.0.0.1 a@10.0.0.2\r");
    // One password for the user's hosts; empty: the agent user's keys.
    QVERIFY(terminal.waitFor("Password for a on 2 hosts (empty: the agent user's own keys): "));
    terminal.type("\r");
    QVERIFY(terminal.waitFor("<- "));
    QVERIFY(terminal.waitFor("d Kestrid 3 "));
    QVERIFY(terminal.waitFor("a@10.0.0.1:22  failed, 3: host unreachable"));
    // The progress line says how far it is and what it waits for.
    QVERIFY2(terminal.waitFor("0 done, 1 failed, 1 running of 2"), terminal.output.constData());
    QVERIFY(terminal.waitFor("waiting for a@10.0.0.2:22 (discovery, limit 150 s)"));
    // A first Ctrl-C says what still runs and keeps the session.
    terminal.type("\x03");
    QVERIFY(terminal.waitFor("still running: discovery of a@10.0.0.2:22"));
    run.writeFile(QStringLiteral("go"), "");
    QVERIFY(terminal.waitFor("d Kestrid 0 "));
    QVERIFY(terminal.waitFor("a@10.0.0.2:22  done"));
    QVERIFY(terminal.waitFor("host"));
    QVERIFY(terminal.waitFor("a@10.0.0.1:22  3     host unreachable"));
    QVERIFY(terminal.waitFor("kestrid> "));

    // Typos are refused with a guess; help shows one command.
    terminal.type("pnig\r");
    QVERIFY(terminal.waitFor("unknown command 'pnig'; did you mean 'ping'?"));
    QVERIFY(terminal.waitFor("kestrid> "));
    terminal.type("help remove\r");
    QVERIFY(terminal.waitFor("usage: remove [SERVICE TARGETS] [--reboot DELAY [MESSAGE...]] [--yes]"));
    QVERIFY(terminal.waitFor("example: remove tarvo-agent web,db1 --reboot 60 maintenance"));
    QVERIFY(terminal.waitFor("kestrid> "));

    // Hosts only discovered are no hosts to remove from.
    terminal.type("remove --yes\r");
    QVERIFY(terminal.waitFor("remove: this session installed on no host"));
    QVERIFY(terminal.waitFor("kestrid> "));

    // A removal lists the hosts it acts on, with the reboot's real delay,
    // and asks; no sends nothing.
    terminal.type("remove Svc a@10.0.0.1,a@10.0.0.2 --reboot 30 bye\r");
    QVERIFY(terminal.waitFor("remove runs on each host named, in an agent of its own (2):"));
    QVERIFY(terminal.waitFor("a@10.0.0.1:22, service Svc"));
    QVERIFY(terminal.waitFor("a@10.0.0.2:22, service Svc"));
    QVERIFY(terminal.waitFor("then reboots each of these hosts whose removal succeeded, in 1 min (30 s rounded up to "
                             "whole minutes: the target's shutdown takes minutes) with the message \"bye\""));
    QVERIFY(terminal.waitFor("Remove Svc from 2 host(s) and reboot them in 1 min? [y/N] "));
    terminal.type("n\r");
    QVERIFY(terminal.waitFor("not confirmed; nothing sent"));
    QVERIFY(terminal.waitFor("kestrid> "));
    QVERIFY(!terminal.output.contains("-> d RemoveService"));
    // A user's password is asked once a session; the host's agent of the
    // discovery, kept, is told the target at once.
    terminal.type("remove Svc a@10.0.0.1 --yes\r");
    QVERIFY(terminal.waitFor("-> d GetHostInfo 10.0.0.1 10.0.0.1 a *** Svc Svc stop 0"));
    QVERIFY(terminal.waitFor("kestrid> "));
    QCOMPARE(terminal.output.count("Password for "), 1);
    terminal.type("quit\r");
    QVERIFY(terminal.waitFor("-> i stop"));
    // A person has seen the failures: the session ends with 0.
    QCOMPARE(terminal.waitForExit(), 0);
}

void ConsoleTerminalTest::completesInventoryNames()
{
    ConsoleRun run;
    run.writeScript(QStringLiteral("quilm0.sh"), "exit 0\n");
    run.writeFile(QStringLiteral("hosts.ini"), "[databases]\ndbhost1 ansible_host=10.0.0.4\n");
    Terminal terminal(run, run.commonArguments() + QStringList{QStringLiteral("-i"), QStringLiteral("hosts.ini")});
    QVERIFY(terminal.waitFor("kestrid> "));
    terminal.type("discover dbh\t");
    QVERIFY(terminal.waitFor("dbhost1"));
    terminal.type(" data\t");
    QVERIFY(terminal.waitFor("databases"));
    terminal.type("\r");
    QVERIFY(terminal.waitFor("Password for"));
    terminal.type("\r");
    QVERIFY(terminal.waitFor("-> d Kestrid 10.0.0.4 10.0.0.4 "));
    QVERIFY(terminal.waitFor("kestrid> "));
    terminal.type("exit\r");
    QCOMPARE(terminal.waitForExit(), 0);
}

void ConsoleTerminalTest::flags_data()
{
    QTest::addColumn<QStringList>("flags");
    QTest::addColumn<QByteArrayList>("shown");
    QTest::addColumn<QByteArrayList>("notShown");

    // -v is verbosity as in ssh, never the version: the session runs.
    QTest::newRow("--version alone") << QStringList{QStringLiteral("--version")}
                                     << QByteArrayList{"kestrid-console "} << QByteArrayList{"kestrid> ", "agent connected"};
    QTest::newRow("-v: the setup") << QStringList{QStringLiteral("-v")}
                                   << QByteArrayList{"ssh configuration for the agents: ", "-> i ping", "<- "}
                                   << QByteArrayList{"trace> ", "KESTRID_SSH_LOG_LEVEL"};
    QTest::newRow("-vv: the trace too") << QStringList{QStringLiteral("-vv")}
                                        << QByteArrayList{"ssh configuration for the agents: ", "trace> "}
                                        << QByteArrayList{"KESTRID_SSH_LOG_LEVEL"};
    QTest::newRow("-vvv: ssh -v for the scripts")
        << QStringList{QStringLiteral("-v"), QStringLiteral("--verbose"), QStringLiteral("-v")}
        << QByteArrayList{"agents' setting: KESTRID_SSH_LOG_LEVEL=DEBUG1", "trace> "} << QByteArrayList();
    QTest::newRow("--host-keys strict, --known-hosts, --user-known-hosts")
        << QStringList{QStringLiteral("-v"), QStringLiteral("--host-keys"), QStringLiteral("strict"),
                       QStringLiteral("--known-hosts"), QStringLiteral("keys"), QStringLiteral("--user-known-hosts")}
        << QByteArrayList{"agents' setting: KESTRID_STRICT_HOST_KEYS=yes", "agents' setting: KESTRID_KNOWN_HOSTS=/",
                          "/keys\\r\\n", "agents' setting: KESTRID_READ_KNOWN_HOSTS=/"}
        << QByteArrayList{"KESTRID_SSH_LOG_LEVEL"};
}

// The flags as an operator types them, on a terminal.
void ConsoleTerminalTest::flags()
{
    QFETCH(QStringList, flags);
    QFETCH(QByteArrayList, shown);
    QFETCH(QByteArrayList, notShown);
    ConsoleRun run;
    Terminal terminal(run, run.commonArguments() + flags);
    if (!flags.contains(QStringLiteral("--version"))) {
        QVERIFY(terminal.waitFor("kestrid> "));
        terminal.type("ping\r");
        QVERIFY(terminal.waitFor("<- "));
        QVERIFY(terminal.waitFor("kestrid> "));
        terminal.type("quit\r");
    }
    QCOMPARE(terminal.waitForExit(), 0);
    const QByteArray output = terminal.output.replace("\r\n", "\\r\\n");
    for (const QByteArray &text : shown)
        QVERIFY2(output.contains(text), output.constData());
    for (const QByteArray &text : notShown)
        QVERIFY2(!output.contains(text), output.constData());
}

// -K asks once, at the start, without echo; every run may take the
// password from the console's channel (one byte asks, one message answers),
// whose descriptor the scripts are told, never the password.
void ConsoleTerminalTest::becomePasswordAskedOnce()
{
    ConsoleRun run;
    run.writeScript(QStringLiteral("quilm0.sh"),
                    "printf '?' >&\"$KESTRID_BECOME_FD\" && dd bs=4096 count=1 status=none <&\"$KESTRID_BECOME_FD\" "
                    ">> got.$TARVO_HOST\necho >> got.$TARVO_HOST\ncat /proc/$$/environ > env.$TARVO_HOST\n");
    Terminal terminal(run, run.commonArguments() + QStringList{QStringLiteral("-K")});
    QVERIFY(terminal.waitFor("Password for sudo on the targets: "));
    terminal.type("sudo s3cret\r");
    QVERIFY(terminal.waitFor("kestrid> "));
    terminal.type("discover 10.0.0.1 10.0.0.2 --user u\r");
    QVERIFY(terminal.waitFor("Password for u on 2 hosts"));
    terminal.type("\r");
    QVERIFY(terminal.waitFor("kestrid> "));
    // The user's password was asked for once this session.
    terminal.type("discover 10.0.0.1 --user u\r");
    QVERIFY(terminal.waitFor("kestrid> "));
    terminal.type("quit\r");
    QCOMPARE(terminal.waitForExit(), 0);
    QVERIFY(!terminal.output.contains("s3cret"));
    QCOMPARE(terminal.output.count("Password for sudo"), 1);
    QVERIFY(!terminal.output.contains("Password for u@10.0.0.1"));
    QCOMPARE(run.file(QStringLiteral("got.10.0.0.1")), QByteArray("sudo s3cret\nsudo s3cret\n"));
    QCOMPARE(run.file(QStringLiteral("got.10.0.0.2")), QByteArray("sudo s3cret\n"));
    const QByteArray environment = run.file(QStringLiteral("env.10.0.0.2"));
    QVERIFY(environment.contains("KESTRID_BECOME_FD="));
    QVERIFY(!environment.contains("s3cret"));
}

void ConsoleTerminalTest::endingSignals_data()
{
    QTest::addColumn<int>("number");
    QTest::addColumn<bool>("duringCommand");

    QTest::newRow("SIGTERM at the prompt") << int(SIGTERM) << false;
    QTest::newRow("SIGHUP during a command") << int(SIGHUP) << true;
    QTest::newRow("SIGTERM during a command") << int(SIGTERM) << true;
}

// SIGTERM and SIGHUP end the session as a script's Ctrl-C does: the agent
// stopped, the private directory (its ssh configuration) removed, the
// interrupted run's seconds counted from its start.
void ConsoleTerminalTest::endingSignals()
{
    QFETCH(int, number);
    QFETCH(bool, duringCommand);
    ConsoleRun run;
    run.writeScript(QStringLiteral("quilm0.sh"), "while [ ! -e never ]; do sleep 0.05; done\n");
    Terminal terminal(run, run.commonArguments() + QStringList{QStringLiteral("-v")});
    QVERIFY(terminal.waitFor("ssh configuration for the agents: "));
    QVERIFY(terminal.waitFor("\n"));
    const QByteArray line = terminal.output.mid(terminal.output.indexOf("agents: ") + 8);
    const QString config = QString::fromUtf8(line.left(line.indexOf('\r')));
    QVERIFY2(QFile::exists(config), qPrintable(config));
    QVERIFY(terminal.waitFor("kestrid> "));
    if (duringCommand) {
        terminal.type("discover 10.0.0.1 --user u\r");
        QVERIFY(terminal.waitFor("Password for"));
        terminal.type("\r");
        QVERIFY(terminal.waitFor("-> d Kestrid"));
        QTest::qWait(1200);
    }
    terminal.signal(number);
    QVERIFY(terminal.waitFor("ended by signal"));
    QVERIFY(terminal.waitFor("-> i stop"));
    QCOMPARE(terminal.waitForExit(), 128 + number);
    QVERIFY2(!QFile::exists(config), qPrintable(config));
    if (duringCommand) {
        static const QRegularExpression seconds(QStringLiteral("<- ([0-9.]+)s  d Kestrid"));
        const QRegularExpressionMatch match = seconds.match(QString::fromUtf8(terminal.output));
        QVERIFY2(match.hasMatch(), terminal.output.constData());
        QVERIFY2(match.captured(1).toDouble() >= 1.0, terminal.output.constData());
    }
}

QTEST_GUILESS_MAIN(ConsoleTerminalTest)
#include "tst_consoleterminal.moc"
