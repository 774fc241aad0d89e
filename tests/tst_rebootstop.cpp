// The reboot run and the stop routine seen from the parent: the environment
// blocks of the reboot run and of the shutdown check, the reboot delays, the
// reboot replies, and the stop's waits for a shutdown confirmation — with no
// reboot, a confirmation at once, later or never, a check that hangs, and
// the parent's commands handled while the stop waits.
#include "fakeparent.h"
#include "tracetexts.h"

#include <QFile>
#include <QTest>

#include <signal.h>

namespace {

const QByteArray kInstall = "d InstallService tgt 10.1.2.3 admin s3cret svc.exe Svc start 0 0\n";
const QByteArray kInstallSecondHost = "d InstallService tgt2 fe80::1 root pw2 svc.exe Svc start 0 0\n";
const QByteArray kRemoveWithReboot = "d RemoveService 1 90 Going down\n";
const QByteArray kDiscover = "d Kestrid host 10.1.2.3 admin s3cret\n";
const QByteArray kTarget = "10.1.2.3";

const QByteArray kClientExit = "TARVOScout::ClientExit()";
const QByteArray kTraceBanner = "//////////////////////////////////////////////////////////////////////\r\n";
const QByteArray kClosingBlock = kTraceBanner + "TRACE session ending\r\n" + kTraceBanner;

// A fake control script. Every run records its environment in
// env.<verb>; the install, removal and reboot runs exit with `runExit`, the
// reboot run after `rebootBody`. The shutdown check counts itself in the
// file "checks" ($n is this check's number) and then runs `checkBody`.
// Commands go by absolute path: the check may run with an empty PATH.
QByteArray controlScript(const QByteArray &checkBody, int runExit = 0, const QByteArray &rebootBody = "")
{
    return "case \"$TARVO_SERVICE_CONTROL\" in\n"
           "checkservice)\n"
           "  n=$(( $(/bin/cat checks 2>/dev/null || echo 0) + 1 ))\n"
           "  echo $n > checks\n"
           "  /bin/cat /proc/$$/environ > env.checkservice\n"
           + checkBody
           + "\n  exit 0 ;;\n"
             "reboot)\n"
             "  /bin/cat /proc/$$/environ > env.reboot\n"
           + rebootBody
           + "\n  exit " + QByteArray::number(runExit) + " ;;\n"
             "*)\n"
             "  /bin/cat /proc/$$/environ > \"env.$TARVO_SERVICE_CONTROL\"\n"
             "  exit "
           + QByteArray::number(runExit) + " ;;\nesac\n";
}

const QByteArray kConfirmAtOnce = "exit 77";
const QByteArray kConfirmFromThird = "[ $n -ge 3 ] && exit 77";
const QByteArray kNeverConfirm = "";
// Confirms once the test creates the file "confirm", so that a test can act
// while the stop waits.
const QByteArray kConfirmWhenAllowed = "[ -e confirm ] && exit 77";
// The first check hangs (its pid in hung.pid); later ones confirm.
const QByteArray kFirstCheckHangs = "[ $n -ge 2 ] && exit 77\necho $$ > hung.pid\nexec /bin/sleep 60";

void touch(const FakeParent &parent, const QString &name)
{
    QFile(parent.path(name)).open(QIODevice::WriteOnly);
}

// The pid of the hung check, or 0 while it has not written it.
pid_t hungCheck(const FakeParent &parent)
{
    return parent.file(QStringLiteral("hung.pid")).trimmed().toInt();
}

// Starts the agent with the control script, describes the target with an
// install and sends `removal`; true when the install, the removal and the
// reboot all answered with `exitCode`.
bool startRebooted(FakeParent &parent, const QByteArray &script,
                   const QByteArray &removal = kRemoveWithReboot, int exitCode = 0)
{
    parent.writeScript(QStringLiteral("Varnholt.sh"), script);
    if (!parent.start())
        return false;
    parent.send(kInstall);
    if (parent.readLine(60000) != "d InstallService " + QByteArray::number(exitCode) + " \n")
        return false;
    parent.send(removal);
    const QByteArray code = QByteArray::number(exitCode);
    return parent.readLinesSorted(2)
        == QByteArrayList{"RebootServerFinished " + code + " \n", "d RemoveService " + code + " \n"};
}

// The trace texts of the stop routine and the checks, in order.
QByteArrayList stopTexts(const QByteArray &trace)
{
    QByteArrayList texts;
    for (const QByteArray &text : TraceMessages(trace)) {
        if (text == kClientExit || text.startsWith("Checking remote host ") || text.startsWith("Waiting for ")
            || text.startsWith("Shutdown of ") || text.startsWith("Unconfirmed shutdown of ")
            || text.startsWith("Unable to start "))
            texts << text;
    }
    return texts;
}

QByteArray checking(const QByteArray &host)
{
    return "Checking remote host " + host + " for active shutdown";
}

QByteArray waiting(const QByteArray &host, int secondsLeft)
{
    return "Waiting for " + host + " shutdown confirmation, " + QByteArray::number(secondsLeft) + " sec left";
}

QByteArray confirmed(const QByteArray &host)
{
    return "Shutdown of " + host + " confirmed";
}

// What a stop traces when the check fails `unconfirmed` times and the next
// check confirms (or, at 11 failures, gives the unconfirmed verdict).
QByteArrayList stopSequence(int unconfirmed, const QByteArray &host = kTarget)
{
    QByteArrayList texts{kClientExit};
    for (int cycle = 0; cycle < unconfirmed && cycle < 10; ++cycle)
        texts << checking(host) << waiting(host, 10 - cycle);
    texts << checking(host);
    texts << (unconfirmed < 11 ? confirmed(host)
                               : "Unconfirmed shutdown of " + host + ". The remote target may not be rebooted");
    return texts;
}

bool traceContains(const FakeParent &parent, const QByteArray &text)
{
    return TraceMessages(parent.trace()).contains(text);
}

} // namespace

class RebootStopTest : public QObject
{
    Q_OBJECT

private slots:
    void rebootEnvironment();
    void checkEnvironment_data();
    void checkEnvironment();
    void rebootDelays_data();
    void rebootDelays();
    void rebootExitCode_data();
    void rebootExitCode();
    void controlScriptMissing();
    void stopWithoutReboot();
    void confirmation_data();
    void confirmation();
    void neverConfirmed();
    void hungCheckIsEnded();
    void checkOutputTraced();
    void pingDuringWait();
    void secondStopDuringWait();
    void secondStopDuringHungCheck();
    void laterTargetIsChecked();
};

void RebootStopTest::rebootEnvironment()
{
    FakeParent parent;
    QVERIFY(startRebooted(parent, controlScript(kConfirmAtOnce)));
    // The message keeps the request's line end.
    const QList<QByteArray> expected = parent.agentEnvironment()
        + EntryList(RunEntries::Reboot(" -r +2 Going down\n ", "10.1.2.3", "admin", "s3cret"));
    QCOMPARE(parent.environmentFile(QStringLiteral("env.reboot")), expected);
    QVERIFY(parent.stop(60000));
}

void RebootStopTest::checkEnvironment_data()
{
    QTest::addColumn<bool>("pathSet");
    QTest::addColumn<QByteArray>("pathEntry");
    QTest::newRow("agent's PATH") << true << QByteArray("PATH=/usr/bin:/bin");
    QTest::newRow("PATH unset") << false << QByteArray("PATH=");
}

void RebootStopTest::checkEnvironment()
{
    QFETCH(bool, pathSet);
    QFETCH(QByteArray, pathEntry);
    FakeParent parent;
    if (!pathSet)
        parent.environment.remove(QStringLiteral("PATH"));
    QVERIFY(startRebooted(parent, controlScript(kConfirmAtOnce)));
    const QList<QByteArray> expected = parent.agentEnvironment()
        + EntryList(RunEntries::Check("10.1.2.3", "admin", "s3cret", pathEntry.toStdString()));
    QVERIFY(parent.stop(60000));
    QCOMPARE(parent.environmentFile(QStringLiteral("env.checkservice")), expected);
}

void RebootStopTest::rebootDelays_data()
{
    QTest::addColumn<QByteArray>("delay");
    QTest::addColumn<QByteArray>("rebootArgs");
    // An empty delay field: the message becomes field 3, yet the message is
    // what follows the fourth blank.
    QTest::newRow("0") << QByteArray("0") << QByteArray(" -r +now msg\n ");
    QTest::newRow("empty") << QByteArray("") << QByteArray(" -r +now msg\n ");
    QTest::newRow("not a number") << QByteArray("soon") << QByteArray(" -r +now msg\n ");
    QTest::newRow("1") << QByteArray("1") << QByteArray(" -r +1 msg\n ");
    QTest::newRow("60") << QByteArray("60") << QByteArray(" -r +1 msg\n ");
    QTest::newRow("61") << QByteArray("61") << QByteArray(" -r +2 msg\n ");
    QTest::newRow("90") << QByteArray("90") << QByteArray(" -r +2 msg\n ");
    QTest::newRow("300") << QByteArray("300") << QByteArray(" -r +5 msg\n ");
}

void RebootStopTest::rebootDelays()
{
    QFETCH(QByteArray, delay);
    QFETCH(QByteArray, rebootArgs);
    FakeParent parent;
    QVERIFY(startRebooted(parent, controlScript(kConfirmAtOnce), "d RemoveService 1 " + delay + " msg\n"));
    QVERIFY(parent.stop(60000));
    const QList<QByteArray> environment = parent.environmentFile(QStringLiteral("env.reboot"));
    QVERIFY(environment.contains("TARVO_REBOOTARGS=" + rebootArgs));
}

void RebootStopTest::rebootExitCode_data()
{
    QTest::addColumn<int>("exitCode");
    QTest::newRow("0") << 0;
    QTest::newRow("3") << 3;
}

void RebootStopTest::rebootExitCode()
{
    QFETCH(int, exitCode);
    FakeParent parent;
    // startRebooted checks the reply "RebootServerFinished <code> ".
    QVERIFY(startRebooted(parent, controlScript(kConfirmAtOnce, exitCode), kRemoveWithReboot, exitCode));
    QVERIFY(parent.stop(60000));
    QVERIFY(traceContains(parent, "RebootServerFinished exit code " + QByteArray::number(exitCode)
                                      + ", exit status 0"));
}

// Without the control script both the removal and the reboot answer with
// their start failure; the target stays on the reboot list, so the stop
// still checks it, and the first check that can run confirms.
void RebootStopTest::controlScriptMissing()
{
    FakeParent parent;
    parent.writeScript(QStringLiteral("quilm0.sh"), "exit 0\n");
    QVERIFY(parent.start());
    parent.send(kDiscover);
    QCOMPARE(parent.readLine(), QByteArray("d Kestrid 0 \n"));
    parent.send(kRemoveWithReboot);
    QCOMPARE(parent.readLine(), QByteArray("d RemoveService 1 Unable to start Varnholt.sh 0\n"));
    QCOMPARE(parent.readLine(), QByteArray("d RemoveService 1 Unable to start Varnholt.sh 0\n"));
    QVERIFY(traceContains(parent, "d RemoveService 1 Unable to start Varnholt.sh 0"));

    parent.send("i stop\n");
    QTRY_VERIFY_WITH_TIMEOUT(traceContains(parent, "Unable to start Varnholt.sh 0"), 60000);
    parent.writeScript(QStringLiteral("Varnholt.sh"), controlScript(kConfirmAtOnce));
    QCOMPARE(parent.readLine(60000), QByteArray("i stop 0\n"));
    QCOMPARE(parent.waitForExit(60000), 0);
    const QByteArrayList texts = stopTexts(parent.trace());
    QCOMPARE(texts.mid(0, 4), (QByteArrayList{kClientExit, checking(kTarget), "Unable to start Varnholt.sh 0",
                                              waiting(kTarget, 10)}));
    QCOMPARE(texts.last(), confirmed(kTarget));
}

void RebootStopTest::stopWithoutReboot()
{
    FakeParent parent;
    parent.writeScript(QStringLiteral("Varnholt.sh"), controlScript(kConfirmAtOnce));
    QVERIFY(parent.start());
    parent.send(kInstall);
    QCOMPARE(parent.readLine(), QByteArray("d InstallService 0 \n"));
    QVERIFY(parent.stop());
    QVERIFY(!QFile::exists(parent.path(QStringLiteral("checks"))));
    QCOMPARE(stopTexts(parent.trace()), QByteArrayList{kClientExit});
    QVERIFY(parent.trace().endsWith(": " + kClientExit + "\r\n" + kClosingBlock));
}

void RebootStopTest::confirmation_data()
{
    QTest::addColumn<QByteArray>("checkBody");
    QTest::addColumn<int>("unconfirmed");
    QTest::newRow("77 at the first check") << kConfirmAtOnce << 0;
    QTest::newRow("77 from the third check") << kConfirmFromThird << 2;
    QTest::newRow("check crashes, then 77") << QByteArray("[ $n -ge 2 ] && exit 77\nkill -9 $$") << 1;
}

void RebootStopTest::confirmation()
{
    QFETCH(QByteArray, checkBody);
    QFETCH(int, unconfirmed);
    FakeParent parent;
    QVERIFY(startRebooted(parent, controlScript(checkBody)));
    QVERIFY(parent.stop(60000));
    QCOMPARE(stopTexts(parent.trace()), stopSequence(unconfirmed));
    QCOMPARE(parent.file(QStringLiteral("checks")), QByteArray::number(unconfirmed + 1) + "\n");
    QVERIFY(parent.trace().endsWith(kClosingBlock));
}

// The one slow test: the full countdown.
void RebootStopTest::neverConfirmed()
{
    FakeParent parent;
    QVERIFY(startRebooted(parent, controlScript(kNeverConfirm)));
    QVERIFY(parent.stop(60000));
    QCOMPARE(stopTexts(parent.trace()), stopSequence(11));
    QCOMPARE(parent.file(QStringLiteral("checks")), QByteArray("11\n"));
}

// The first check hangs: it is ended after its limit, that cycle does not
// confirm, and the next check does.
void RebootStopTest::hungCheckIsEnded()
{
    FakeParent parent;
    QVERIFY(startRebooted(parent, controlScript(kFirstCheckHangs)));
    QVERIFY(parent.stop(60000));
    QCOMPARE(stopTexts(parent.trace()), stopSequence(1));
    const pid_t hung = hungCheck(parent);
    QVERIFY(hung > 0);
    QTRY_VERIFY_WITH_TIMEOUT(::kill(hung, 0) != 0, 10000);
}

// The check's own output reaches the trace through the relays' texts.
void RebootStopTest::checkOutputTraced()
{
    FakeParent parent;
    QVERIFY(startRebooted(parent, controlScript("echo check out\necho check err >&2\nexit 77")));
    QVERIFY(parent.stop(60000));
    const QByteArrayList texts = TraceMessages(parent.trace());
    QVERIFY(texts.contains("Kestrid.sh stdout [check out]"));
    QVERIFY(texts.contains("Kestrid.sh stderr [check err]"));
}

// While the stop waits, the parent's commands are answered and the reboot
// run's end is reported.
void RebootStopTest::pingDuringWait()
{
    FakeParent parent;
    parent.writeScript(QStringLiteral("Varnholt.sh"),
                       controlScript(kConfirmWhenAllowed, 0, "until [ -e rebooted ]; do /bin/sleep 0.1; done"));
    QVERIFY(parent.start());
    parent.send(kInstall);
    QCOMPARE(parent.readLine(), QByteArray("d InstallService 0 \n"));
    parent.send(kRemoveWithReboot);
    QCOMPARE(parent.readLine(), QByteArray("d RemoveService 0 \n"));
    parent.send("i stop\n");
    QTRY_VERIFY_WITH_TIMEOUT(traceContains(parent, waiting(kTarget, 10)), 60000);
    parent.send("i ping\n");
    QCOMPARE(parent.readLine(60000), QByteArray("i ping\n"));
    touch(parent, QStringLiteral("rebooted"));
    QCOMPARE(parent.readLine(60000), QByteArray("RebootServerFinished 0 \n"));
    touch(parent, QStringLiteral("confirm"));
    QCOMPARE(parent.readLine(60000), QByteArray("i stop 0\n"));
    QCOMPARE(parent.waitForExit(60000), 0);
    QCOMPARE(stopTexts(parent.trace()).last(), confirmed(kTarget));
}

// A second stop during the wait runs its own full stop with a fresh
// countdown and ends the process; the first never resumes.
void RebootStopTest::secondStopDuringWait()
{
    FakeParent parent;
    QVERIFY(startRebooted(parent, controlScript(kConfirmWhenAllowed)));
    parent.send("i stop\n");
    QTRY_VERIFY_WITH_TIMEOUT(traceContains(parent, waiting(kTarget, 10)), 60000);
    parent.send("i stop\n");
    QTRY_VERIFY_WITH_TIMEOUT(TraceMessages(parent.trace()).count(waiting(kTarget, 10)) == 2, 60000);
    touch(parent, QStringLiteral("confirm"));
    QCOMPARE(parent.readLine(60000), QByteArray("i stop 0\n"));
    QCOMPARE(parent.waitForExit(60000), 0);
    QCOMPARE(parent.readLine(1000), QByteArray());

    const QByteArrayList texts = stopTexts(parent.trace());
    const qsizetype second = texts.lastIndexOf(kClientExit);
    QVERIFY(texts.indexOf(waiting(kTarget, 10)) < second);
    QCOMPARE(texts.mid(second, 3), (QByteArrayList{kClientExit, checking(kTarget), waiting(kTarget, 10)}));
    QCOMPARE(texts.count(confirmed(kTarget)), 1);
    QCOMPARE(texts.last(), confirmed(kTarget));
    QCOMPARE(parent.trace().count("TRACE session ending"), 1);
}

// A second stop while the first one's check hangs ends the process; the
// hung check does not outlive the agent.
void RebootStopTest::secondStopDuringHungCheck()
{
    FakeParent parent;
    QVERIFY(startRebooted(parent, controlScript(kFirstCheckHangs)));
    parent.send("i stop\n");
    QTRY_VERIFY_WITH_TIMEOUT(hungCheck(parent) > 0, 60000);
    parent.send("i stop\n");
    QCOMPARE(parent.readLine(60000), QByteArray("i stop 0\n"));
    QCOMPARE(parent.waitForExit(60000), 0);
    QCOMPARE(stopTexts(parent.trace()).mid(0, 4),
             (QByteArrayList{kClientExit, checking(kTarget), kClientExit, checking(kTarget)}));
    QCOMPARE(stopTexts(parent.trace()).last(), confirmed(kTarget));
    const pid_t hung = hungCheck(parent);
    QTRY_VERIFY_WITH_TIMEOUT(::kill(hung, 0) != 0, 10000);
}

// The reboot list refers to the one target record, so a target described
// after the reboot is the one checked.
void RebootStopTest::laterTargetIsChecked()
{
    FakeParent parent;
    QVERIFY(startRebooted(parent, controlScript(kConfirmAtOnce)));
    parent.send(kInstallSecondHost);
    QCOMPARE(parent.readLine(), QByteArray("d InstallService 0 \n"));
    QVERIFY(parent.stop(60000));
    QCOMPARE(stopTexts(parent.trace()), stopSequence(0, "fe80--1.ipv6-literal.net"));
    const QList<QByteArray> environment = parent.environmentFile(QStringLiteral("env.checkservice"));
    QVERIFY(environment.contains("TARVO_HOST=fe80::1"));
    QVERIFY(environment.contains("TARVO_USER=root"));
}

QTEST_GUILESS_MAIN(RebootStopTest)
#include "tst_rebootstop.moc"
