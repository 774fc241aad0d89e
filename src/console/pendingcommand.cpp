// The command in flight (pendingcommand.h).
#include "pendingcommand.h"

#include "facts.h"
#include "replyfields.h"
#include "timeouts.h"

namespace {

const char kResultSuffix[] = ".xml";
const char kConnectTimeoutVariable[] = "KESTRID_CONNECT_TIMEOUT";
const char kCommandTimeoutVariable[] = "KESTRID_COMMAND_TIMEOUT";

const char kProgress[] = "  %1  %2 s  waiting for %3";
const char kWaitingOne[] = "  %1 s  waiting for %2";
const char kWaitRun[] = "%1 (%2, %3)";
const char kDiscoveryLimit[] = "limit %1 s";
const char kServiceLimit[] = "limit %1 s a step";
const char kWaitReply[] = "the reply to \"%1\"";
const char kWaitStop[] = "the agent to stop (after a reboot: its shutdown checks, up to about 2 min)";
const char kRunsOf[] = "%1 of %2";

// A variable that is unset, not a number, zero or negative gives the fallback: "45" gives 45,
// while "0" or "-5" gives `fallback`.
int seconds(const char *variable, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(variable, &ok);
    return ok && value > 0 ? value : fallback;
}

// The time limit of a run's step, as the scripts bound it.
QString limitOf(const QByteArray &step)
{
    const int connect = seconds(kConnectTimeoutVariable, kDefaultConnectTimeoutS);
    const int command = seconds(kCommandTimeoutVariable, kDefaultCommandTimeoutS);
    // A discovery is bounded as a whole, from both timeouts together. Any other step shows the
    // command timeout alone, which its text gives as a limit for each step.
    if (step == "discovery")
        return QString::fromLatin1(kDiscoveryLimit).arg(RunBoundS(connect, command));
    return QString::fromLatin1(kServiceLimit).arg(command);
}

} // namespace

void PendingCommand::Begin(const QByteArray &shownLine)
{
    typed = shownLine;
    failures.clear();
    // Emptying the list invalidates the pointers that RunOf gave out for the previous command.
    runs.clear();
    sinceSent.start();
}

Run *PendingCommand::RunOf(const QByteArray &login, const QByteArray &step)
{
    // The step is compared too, since a removal and its reboot share a login. The result points
    // into the list, so it must not be kept across a change to `runs`.
    for (Run &run : runs)
        if (run.step == step && run.target.Login() == login)
            return &run;
    return nullptr;
}

bool PendingCommand::Failed(const QByteArray &login) const
{
    for (const Run &run : runs)
        if (run.target.Login() == login && !RunSucceeded(run))
            return true;
    return false;
}

void PendingCommand::Settle(Run *run, const QByteArray &reply, const std::optional<StatusRecord> &record,
                            bool attributed) const
{
    const QByteArray step = run->step;
    const int code = ReplyCode(reply);
    // A record takes precedence over the reply's words, and `attributed` is then ignored.
    if (record) {
        run->reason = record->reason;
        run->outcome = record->outcome;
        run->bootId = record->bootId;
        // A port the target already has is kept, and 22 is not written down: with an empty port, a
        // record of 2222 sets 2222, a record of 22 leaves it empty.
        if (!record->port.isEmpty() && run->target.port.isEmpty() && record->port != "22")
            run->target.port = record->port;
    } else {
        run->attributed = attributed;
        run->reason = ReplyWords(reply);
        run->agentsOwn = !run->reason.isEmpty();
    }
    run->done = true;
    run->reply = reply;
    run->code = code;
    // Only a discovery that ended with code 0 has its document read; otherwise the path and facts
    // stay as they were.
    if (step == "discovery" && code == 0) {
        run->resultPath = resultDir + QLatin1Char('/') + QString::fromUtf8(run->target.ProtocolAddress())
                          + QLatin1String(kResultSuffix);
        QString error;
        run->facts = ReadFacts(run->resultPath, &error);
    }
}

QString PendingCommand::StillRunning() const
{
    // The map sorts by step, while logins keep the order of `runs`: install on admin@web1,
    // discovery on admin@web2, install on admin@web3 gives "discovery of admin@web2; install of
    // admin@web1, admin@web3".
    QMap<QByteArray, QStringList> waiting;
    for (const Run &run : runs)
        if (!run.done && !run.notStarted)
            waiting[run.step] << QString::fromUtf8(run.target.Login());
    if (waiting.isEmpty())
        return QString::fromLatin1(kWaitReply).arg(QString::fromUtf8(typed));
    QStringList parts;
    for (auto step = waiting.cbegin(); step != waiting.cend(); ++step)
        parts << QString::fromLatin1(kRunsOf).arg(QString::fromUtf8(step.key()), step.value().join(QLatin1String(", ")));
    return parts.join(QLatin1String("; "));
}

QString PendingCommand::WaitingFor(bool stopping) const
{
    if (stopping)
        return QString::fromLatin1(kWaitStop);
    // The first unfinished run in list order stands for all of them, with its own step's limit.
    for (const Run &run : runs)
        if (!run.done && !run.notStarted)
            return QString::fromLatin1(kWaitRun).arg(QString::fromUtf8(run.target.Login()),
                                                     QString::fromUtf8(run.step), limitOf(run.step));
    return QString::fromLatin1(kWaitReply).arg(QString::fromUtf8(typed));
}

QString PendingCommand::ProgressLine(bool stopping) const
{
    // Milliseconds become seconds with one decimal: 12340 shows as "12.3".
    const QString elapsed = QString::number(sinceSent.elapsed() / 1000.0, 'f', 1);
    return runs.isEmpty() || stopping ? QString::fromLatin1(kWaitingOne).arg(elapsed, WaitingFor(stopping))
                                      : QString::fromLatin1(kProgress).arg(RunCounts(runs), elapsed, WaitingFor(stopping));
}
