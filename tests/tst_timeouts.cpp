// The time bounds' one home (remote/timeouts.sh): the constants generated
// from it for the console and the discovery's compiled half give the bound
// the scripts themselves compute, for the defaults and for other settings.
#include "timeouts.h"

#include <QProcess>
#include <QTest>

class TimeoutsTest : public QObject
{
    Q_OBJECT

private slots:
    void defaultsAreTheScripts();
    void boundIsTheScripts_data();
    void boundIsTheScripts();
};

namespace {

// What bash prints after sourcing the scripts' file and running SNIPPET.
QByteArray fromScripts(const QString &snippet)
{
    QProcess bash;
    bash.start(QStringLiteral("bash"), {QStringLiteral("-c"),
                                        QStringLiteral("set -euo pipefail; . \"$0\"; ") + snippet,
                                        QStringLiteral(KESTRID_TIMEOUTS_FILE)});
    if (!bash.waitForFinished(30000) || bash.exitStatus() != QProcess::NormalExit || bash.exitCode() != 0)
        return "failed: " + bash.readAllStandardError();
    return bash.readAllStandardOutput().trimmed();
}

} // namespace

void TimeoutsTest::defaultsAreTheScripts()
{
    QCOMPARE(fromScripts(QStringLiteral("echo \"$TRANSPORT_DEFAULT_CONNECT_TIMEOUT $TRANSPORT_DEFAULT_COMMAND_TIMEOUT\"")),
             QByteArray::number(kDefaultConnectTimeoutS) + ' ' + QByteArray::number(kDefaultCommandTimeoutS));
}

void TimeoutsTest::boundIsTheScripts_data()
{
    QTest::addColumn<int>("connect");
    QTest::addColumn<int>("command");

    QTest::newRow("the defaults") << kDefaultConnectTimeoutS << kDefaultCommandTimeoutS;
    QTest::newRow("one second each") << 1 << 1;
    QTest::newRow("a login alone") << 7 << 0;
    QTest::newRow("an hour's connect, a day's command") << 3600 << 86400;
}

void TimeoutsTest::boundIsTheScripts()
{
    QFETCH(int, connect);
    QFETCH(int, command);
    QCOMPARE(fromScripts(QStringLiteral("transport_bound b %1 %2; echo \"$b\"").arg(connect).arg(command)),
             QByteArray::number(qlonglong(RunBoundS(connect, command))));
}

QTEST_GUILESS_MAIN(TimeoutsTest)
#include "tst_timeouts.moc"
