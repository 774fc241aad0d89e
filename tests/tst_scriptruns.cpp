// The control-script runner seen from the parent: the environment blocks of
// the install and removal runs, the replies of every run kind for exit codes,
// crashes and children that do not start, the relays of the children's
// output into the trace, overlapping runs, and the password kept out of the
// trace.
#include "fakeparent.h"
#include "tracetexts.h"

#include <QFile>
#include <QTest>

namespace {

const QByteArray kInstall = "d InstallService tgt 10.1.2.3 admin s3cret svc.exe Svc start 2 a b 1 f1 f2\n";
const QByteArray kDiscover = "d Kestrid host 10.1.2.3 admin s3cret\n";
const QByteArray kRemove = "d RemoveService 0\n";

// The run under test and what comes before it: a removal needs a described
// target, which a discovery with a script that succeeds provides.
enum class Run { Install, Removal, Discovery };

const char *scriptOf(Run run)
{
    return run == Run::Discovery ? "quilm0.sh" : "Varnholt.sh";
}

// Writes the run's script, starts the agent and sends the run's request;
// false when the agent did not come up or the preparing discovery failed.
bool startRun(FakeParent &parent, Run run, const QByteArray &body)
{
    parent.writeScript(QString::fromLatin1(scriptOf(run)), body);
    if (run == Run::Removal)
        parent.writeScript(QStringLiteral("quilm0.sh"), "exit 0\n");
    if (!parent.start())
        return false;
    if (run == Run::Removal) {
        parent.send(kDiscover);
        if (parent.readLine() != "d Kestrid 0 \n")
            return false;
    }
    parent.send(run == Run::Install ? kInstall : run == Run::Removal ? kRemove : kDiscover);
    return true;
}

// True when `wanted` appear in the trace in this order (others between).
bool traceHasInOrder(const QByteArray &trace, const QByteArrayList &wanted)
{
    qsizetype next = 0;
    for (const QByteArray &text : TraceMessages(trace)) {
        if (next < wanted.size() && text == wanted.at(next))
            ++next;
    }
    return next == wanted.size();
}

} // namespace

Q_DECLARE_METATYPE(Run)

class ScriptRunsTest : public QObject
{
    Q_OBJECT

private slots:
    void installEnvironment_data();
    void installEnvironment();
    void removalEnvironment_data();
    void removalEnvironment();
    void exitCodes_data();
    void exitCodes();
    void startFailures_data();
    void startFailures();
    void relays_data();
    void relays();
    void overlappingRunsBothRelayed();
    void passwordNeverTraced();
};

void ScriptRunsTest::installEnvironment_data()
{
    QTest::addColumn<QByteArray>("request");
    QTest::addColumn<QByteArrayList>("entries");
    QTest::newRow("typical") << kInstall << EntryList(RunEntries::Install(
        "10.1.2.3", "admin", "s3cret", "svc.exe", "Svc", "start", "2", "a b ", "1", "f1 f2 "));

    // Values far past the sizes of fixed buffers arrive whole.
    const QByteArray arg(3000, 'x');
    const QByteArray file(1500, 'f');
    QTest::newRow("long values")
        << "d InstallService t h u p e n v 3 " + arg + ' ' + arg + ' ' + arg + " s " + file + ' ' + file + '\n'
        << EntryList(RunEntries::Install("h", "u", "p", "e", "n", "v", "3",
                                         (arg + ' ' + arg + ' ' + arg + ' ').toStdString(), "s",
                                         (file + ' ' + file + ' ').toStdString()));
}

void ScriptRunsTest::installEnvironment()
{
    QFETCH(QByteArray, request);
    QFETCH(QByteArrayList, entries);
    FakeParent parent;
    parent.writeScript(QStringLiteral("Varnholt.sh"), recordingScript("install"));
    QVERIFY(parent.start());
    parent.send(request);
    QCOMPARE(parent.readLine(), QByteArray("d InstallService 0 \n"));
    QCOMPARE(parent.environmentFile(QStringLiteral("env.install")).join('\0'), parent.expectedBlock(entries));
    QVERIFY(traceHasInOrder(parent.trace(), {
        "Done copying service arg vectors", "Skip flag is " + entries.at(9).mid(15) + '\n', "Start of Varnholt", "Set EVs", "forloop3, buf: " + entries.at(10), "Create Evs",
        "connecting slots", "done connecting slots", "d Kestrid 0: started Kestrid", "End of Varnholt",
        "Install Service finished with exit code 0 and exit status 0"}));
    QVERIFY(parent.stop());
}

void ScriptRunsTest::removalEnvironment_data()
{
    QTest::addColumn<QByteArray>("install");
    QTest::addColumn<QByteArrayList>("entries");
    QTest::newRow("typical") << kInstall
                             << EntryList(RunEntries::Removal("10.1.2.3", "admin", "s3cret", "svc.exe", "Svc", "f1 f2 "));
    const QByteArray file(800, 'f');
    QTest::newRow("long file names")
        << "d InstallService t 10.1.2.3 u p e Svc v 0 s " + file + ' ' + file + '\n'
        << EntryList(RunEntries::Removal("10.1.2.3", "u", "p", "e", "Svc", (file + ' ' + file + ' ').toStdString()));
}

void ScriptRunsTest::removalEnvironment()
{
    QFETCH(QByteArray, install);
    QFETCH(QByteArrayList, entries);
    FakeParent parent;
    parent.writeScript(QStringLiteral("Varnholt.sh"), recordingScript("run"));
    QVERIFY(parent.start());
    parent.send(install);
    QCOMPARE(parent.readLine(), QByteArray("d InstallService 0 \n"));
    parent.send(kRemove);
    QCOMPARE(parent.readLine(), QByteArray("d RemoveService 0 \n"));
    QCOMPARE(parent.environmentFile(QStringLiteral("env.run")).join('\0'), parent.expectedBlock(entries));
    QVERIFY(traceHasInOrder(parent.trace(), {
        "RemoveService is removing service Svc from 10.1.2.3\n",
        "Remove Service finished with exit code 0 and exit status 0"}));
    QVERIFY(parent.stop());
}

void ScriptRunsTest::exitCodes_data()
{
    QTest::addColumn<Run>("run");
    QTest::addColumn<QByteArray>("body");
    QTest::addColumn<QByteArray>("reply");
    QTest::addColumn<QByteArray>("finished");
    const QByteArray crash = "ulimit -c 0\nkill -SEGV $$\n";
    QTest::newRow("install exits 3") << Run::Install << QByteArray("exit 3\n") << QByteArray("d InstallService 3 \n")
                                     << QByteArray("Install Service finished with exit code 3 and exit status 0");
    QTest::newRow("removal exits 3") << Run::Removal << QByteArray("exit 3\n") << QByteArray("d RemoveService 3 \n")
                                     << QByteArray("Remove Service finished with exit code 3 and exit status 0");
    QTest::newRow("discovery exits 3") << Run::Discovery << QByteArray("exit 3\n") << QByteArray("d Kestrid 3 \n")
                                       << QByteArray("Install Kestrid finished with exit code 3 and exit status 0");
    // A crash is exit status 1; the code is the one the child reports, the
    // signal number.
    QTest::newRow("install crashes") << Run::Install << crash << QByteArray("d InstallService 11 \n")
                                     << QByteArray("Install Service finished with exit code 11 and exit status 1");
    QTest::newRow("removal crashes") << Run::Removal << crash << QByteArray("d RemoveService 11 \n")
                                     << QByteArray("Remove Service finished with exit code 11 and exit status 1");
    QTest::newRow("discovery crashes") << Run::Discovery << crash << QByteArray("d Kestrid 11 \n")
                                       << QByteArray("Install Kestrid finished with exit code 11 and exit status 1");
}

void ScriptRunsTest::exitCodes()
{
    QFETCH(Run, run);
    QFETCH(QByteArray, body);
    QFETCH(QByteArray, reply);
    QFETCH(QByteArray, finished);
    FakeParent parent;
    QVERIFY(startRun(parent, run, body));
    QCOMPARE(parent.readLine(), reply);
    QVERIFY(TraceMessages(parent.trace()).contains(finished));
    QVERIFY(parent.stop());
}

void ScriptRunsTest::startFailures_data()
{
    QTest::addColumn<QByteArrayList>("exchange"); // line, reply, line, reply...
    QTest::addColumn<QString>("failing");         // the script that must not run
    QTest::addColumn<QByteArray>("fault");        // absent, mode or environment
    QTest::addColumn<QByteArray>("traced");       // the run's own failure line, if any

    const QByteArray installRefused = "d InstallService 1 Unable to start Varnholt.sh 0\n";
    const QByteArray removalRefused = "d RemoveService 1 Unable to start Varnholt.sh 0\n";
    const QByteArray discoveryRefused = "d Kestrid 1 Unable to start Quilm0 0\n";
    // One value longer than the system takes in an environment.
    const QByteArray huge(200000, 'x');

    for (const QByteArray fault : {"absent", "not executable"}) {
        QTest::addRow("install, %s", fault.constData())
            << QByteArrayList{kInstall, installRefused} << QStringLiteral("Varnholt.sh") << fault
            << QByteArray("d Kestrid 1 Unable to start Kestrid 0");
        QTest::addRow("removal, %s", fault.constData())
            << QByteArrayList{kDiscover, "d Kestrid 0 \n", kRemove, removalRefused}
            << QStringLiteral("Varnholt.sh") << fault << QByteArray();
        QTest::addRow("discovery, %s", fault.constData())
            << QByteArrayList{kDiscover, discoveryRefused} << QStringLiteral("quilm0.sh") << fault
            << QByteArray("d Kestrid 1 Unable to start Quilm0 0");
    }
    QTest::newRow("install, environment too large")
        << QByteArrayList{"d InstallService t h u p e n v 1 " + huge + "\n", installRefused}
        << QStringLiteral("Varnholt.sh") << QByteArray("environment")
        << QByteArray("d Kestrid 1 Unable to start Kestrid 0");
    // The failed install still described the target, its file name included.
    QTest::newRow("removal, environment too large")
        << QByteArrayList{"d InstallService t h u p e n v 0 s " + huge + "\n", installRefused, kRemove, removalRefused}
        << QStringLiteral("Varnholt.sh") << QByteArray("environment") << QByteArray();
    QTest::newRow("discovery, environment too large")
        << QByteArrayList{"d Kestrid n h u " + huge + "\n", discoveryRefused} << QStringLiteral("quilm0.sh")
        << QByteArray("environment") << QByteArray("d Kestrid 1 Unable to start Quilm0 0");
}

void ScriptRunsTest::startFailures()
{
    QFETCH(QByteArrayList, exchange);
    QFETCH(QString, failing);
    QFETCH(QByteArray, fault);
    QFETCH(QByteArray, traced);
    FakeParent parent;
    const QByteArray marks = "touch \"$0.ran\"\nexit 0\n";
    for (const QString &script : {QStringLiteral("Varnholt.sh"), QStringLiteral("quilm0.sh")}) {
        if (script != failing || fault == "environment")
            parent.writeScript(script, marks);
    }
    // The agent makes the control script executable as it starts: that one
    // is written once the agent answers, which it does only after start-up.
    if (fault == "not executable" && failing == QLatin1String("quilm0.sh"))
        parent.writeScript(failing, marks, false);
    QVERIFY(parent.start());
    if (fault == "not executable" && failing == QLatin1String("Varnholt.sh")) {
        parent.send("i ping\n");
        QCOMPARE(parent.readLine(), QByteArray("i ping\n"));
        parent.writeScript(failing, marks, false);
    }

    for (qsizetype i = 0; i < exchange.size(); i += 2) {
        parent.send(exchange.at(i));
        QCOMPARE(parent.readLine(), exchange.at(i + 1));
    }
    // Nothing more for the request, and the script never ran.
    parent.send("i ping\n");
    QCOMPARE(parent.readLine(), QByteArray("i ping\n"));
    QVERIFY(!QFile::exists(parent.path(failing + QLatin1String(".ran"))));
    if (!traced.isEmpty())
        QVERIFY(TraceMessages(parent.trace()).contains(traced));
    QVERIFY(parent.stop());
}

void ScriptRunsTest::relays_data()
{
    QTest::addColumn<Run>("run");
    QTest::addColumn<QByteArray>("reply");
    QTest::newRow("install") << Run::Install << QByteArray("d InstallService 0 \n");
    QTest::newRow("removal") << Run::Removal << QByteArray("d RemoveService 0 \n");
    QTest::newRow("discovery") << Run::Discovery << QByteArray("d Kestrid 0 \n");
}

void ScriptRunsTest::relays()
{
    QFETCH(Run, run);
    QFETCH(QByteArray, reply);
    FakeParent parent;
    QVERIFY(startRun(parent, run, "printf 'one\\n'\nprintf 'bad one\\nbad two\\n' >&2\nprintf 'two'\nexit 0\n"));
    QCOMPARE(parent.readLine(), reply);
    QByteArrayList out;
    QByteArrayList err;
    for (const QByteArray &text : TraceMessages(parent.trace())) {
        if (text.startsWith("Kestrid.sh stdout "))
            out << text;
        else if (text.startsWith("Kestrid.sh stderr "))
            err << text;
    }
    // The unfinished last line is traced when the script ends.
    QCOMPARE(out, (QByteArrayList{"Kestrid.sh stdout [one]", "Kestrid.sh stdout [two]"}));
    QCOMPARE(err, (QByteArrayList{"Kestrid.sh stderr [bad one]", "Kestrid.sh stderr [bad two]"}));
    QVERIFY(parent.stop());
}

void ScriptRunsTest::overlappingRunsBothRelayed()
{
    // The install ends while the removal still runs; each waits on a file,
    // boundedly, so that nothing outlives a failed test for long.
    FakeParent parent;
    parent.writeScript(QStringLiteral("Varnholt.sh"),
                       "i=0\n"
                       "if [ \"$TARVO_SERVICE_CONTROL\" = stop ]; then\n"
                       "  echo removal-first\n"
                       "  touch removal.started\n"
                       "  while [ ! -e go ] && [ $i -lt 300 ]; do sleep 0.05; i=$((i+1)); done\n"
                       "  echo removal-last\n"
                       "  echo removal-error >&2\n"
                       "  exit 4\n"
                       "fi\n"
                       "while [ ! -e removal.started ] && [ $i -lt 300 ]; do sleep 0.05; i=$((i+1)); done\n"
                       "echo install-last\n"
                       "echo install-error >&2\n"
                       "exit 0\n");
    QVERIFY(parent.start());
    parent.send(kInstall);
    parent.send(kRemove);
    QCOMPARE(parent.readLine(), QByteArray("d InstallService 0 \n"));
    QFile go(parent.path(QStringLiteral("go")));
    QVERIFY(go.open(QIODevice::WriteOnly));
    go.close();
    QCOMPARE(parent.readLine(), QByteArray("d RemoveService 4 \n"));
    const QByteArrayList texts = TraceMessages(parent.trace());
    for (const char *text : {"Kestrid.sh stdout [removal-first]", "Kestrid.sh stdout [install-last]",
                                   "Kestrid.sh stderr [install-error]", "Kestrid.sh stdout [removal-last]",
                                   "Kestrid.sh stderr [removal-error]"})
        QVERIFY2(texts.contains(QByteArray(text)), text);
    QVERIFY(parent.stop());
}

void ScriptRunsTest::passwordNeverTraced()
{
    const QByteArray password = "Pw-Zq81x";
    FakeParent parent;
    const QByteArray recordsCommandLine = "cat /proc/$$/cmdline >> cmdlines\nexit 0\n";
    parent.writeScript(QStringLiteral("Varnholt.sh"), recordsCommandLine);
    parent.writeScript(QStringLiteral("quilm0.sh"), recordsCommandLine);
    QVERIFY(parent.start());
    parent.send("d InstallService t 10.1.2.3 admin " + password + " e n start 1 a s f\n");
    QCOMPARE(parent.readLine(), QByteArray("d InstallService 0 \n"));
    parent.send("d Kestrid n 10.1.2.3 admin " + password + "\n");
    QCOMPARE(parent.readLine(), QByteArray("d Kestrid 0 \n"));
    parent.send("d GetHostInfo t 10.1.2.3 admin " + password + " e n v 0\n");
    for (int run = 0; run < 3; ++run)
        QCOMPARE(parent.readLine(), QByteArray("d RemoveService 0 \n"));
    QVERIFY(parent.stop());
    QVERIFY(!parent.trace().contains(password));
    QVERIFY(!parent.file(QStringLiteral("cmdlines")).contains(password));
}

QTEST_GUILESS_MAIN(ScriptRunsTest)
#include "tst_scriptruns.moc"
