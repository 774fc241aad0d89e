// The hosts of an install or a removal, each in an agent of its own: at
// most --forks at a time, in batches of --serial; after a batch with more
// failed hosts than --max-fail allows, the rest are not started. Each
// host's replies are that host's, and its status record gives the reason.
#include "session.h"

#include "commands.h"
#include "hostrun.h"
#include "privatedirs.h"
#include "statusrecords.h"

#include "Common/protocol.h"

#include <QTimer>

namespace {

const char kSentMark[] = "-> ";
const char kReplyMark[] = "<- %1s  ";
const char kNoReply[] = "the host's agent ended without a reply";
const char kLeftOut[] = "%1 host(s) not started: %2 failed, more than --max-fail %3 allows";

} // namespace

void Session::ScheduleHosts()
{
    int running = 0;
    for (const HostJob &job : qAsConst(hostJobs))
        running += job.run && !job.ended ? 1 : 0;
    if (state == State::Waiting && running == 0 && nextHost == batchEnd && batchEnd < hostJobs.size()) {
        int failed = 0;
        for (int i = 0; i < batchEnd; ++i)
            failed += HostFailed(i) ? 1 : 0;
        if (failed > settings.maxFail) {
            Note(QString::fromLatin1(kLeftOut).arg(hostJobs.size() - batchEnd).arg(failed).arg(settings.maxFail));
            LeaveOutRest();
        } else {
            batchEnd = qMin(batchEnd + settings.serial, int(hostJobs.size()));
        }
    }
    while (state == State::Waiting && running < settings.forks && nextHost < batchEnd) {
        StartHost(nextHost++);
        ++running;
    }
    if (running > 0)
        return;
    if (state == State::Waiting && nextHost == hostJobs.size())
        CommandDone();
    else if (state == State::Stopping)
        EndWhenAllEnded();
}

void Session::StartHost(int index)
{
    HostJob &job = hostJobs[index];
    AgentLaunch own = launch;
    // Its own trace beside the session's: agents do not share a trace file.
    QString refusal;
    own.outputDir = MakeHostDirectory(settings.outputDir, job.target.user + '@' + job.target.ProtocolAddress(), &refusal);
    job.run = new HostRun(own, job.line, job.description, this);
    job.line.fill('\0');
    job.description.fill('\0');
    connect(job.run, &HostRun::Sent, this, [this](const QByteArray &line) { PrintHuman(kSentMark + ShownLine(line) + '\n'); });
    connect(job.run, &HostRun::ReplyArrived, this, [this, index](const QByteArray &reply) { HostReplyArrived(index, reply); });
    connect(job.run, &HostRun::Ended, this, [this, index](const QString &problem) { HostEnded(index, problem); });
    // Without its directory it is never started, and ends once the loop turns.
    if (!refusal.isEmpty())
        QTimer::singleShot(0, job.run, [this, index, refusal] { HostEnded(index, refusal); });
    else
        job.run->Start();
}

void Session::HostReplyArrived(int index, const QByteArray &reply)
{
    const double elapsed = sinceSent.elapsed() / 1000.0;
    PrintHuman(QString::fromLatin1(kReplyMark).arg(elapsed, 0, 'f', 3).toUtf8() + reply + '\n');
    const QByteArray login = hostJobs.at(index).target.user + '@' + hostJobs.at(index).target.ProtocolAddress();
    const int code = ReplyCode(reply);
    QByteArray step = StepOfReply(reply);
    // A refused description ends the removal.
    if (step.isEmpty() && reply.startsWith(Protocol::kHostInfo) && code >= 0)
        step = "remove";
    for (Run &run : runs) {
        if (step.isEmpty() || code < 0)
            break;
        if (run.done || run.step != step || run.target.user + '@' + run.target.ProtocolAddress() != login)
            continue;
        const std::optional<StatusRecord> record = records->Take(step, code, {login});
        Settle(&run, reply, record, true);
        run.seconds = elapsed;
        if (settings.json)
            PrintJson(RunJson(run));
        else
            Print(RunDetail(run).toUtf8());
        if (!RunSucceeded(run))
            pendingFailures << ShownLine(reply);
        return;
    }
    if (settings.json)
        PrintJson(ReplyJson(reply, elapsed));
}

void Session::HostEnded(int index, const QString &problem)
{
    HostJob &job = hostJobs[index];
    job.ended = true;
    job.run->deleteLater();
    const QByteArray login = job.target.Login();
    for (Run &run : runs) {
        if (run.done || run.notStarted || run.target.Login() != login)
            continue;
        run.done = true;
        run.agentsOwn = true;
        run.code = 1;
        run.reason = problem.isEmpty() ? QString::fromLatin1(kNoReply) : problem;
        run.seconds = sinceSent.elapsed() / 1000.0;
        if (settings.json)
            PrintJson(RunJson(run));
        else
            Print(RunDetail(run).toUtf8());
        pendingFailures << run.reason.toUtf8();
    }
    ScheduleHosts();
}

bool Session::HostFailed(int index) const
{
    const QByteArray login = hostJobs.at(index).target.Login();
    for (const Run &run : runs)
        if (run.target.Login() == login && !RunSucceeded(run))
            return true;
    return false;
}

// Nothing more starts: the hosts and discoveries not yet begun are not
// started.
void Session::LeaveOutRest()
{
    for (int i = nextHost; i < hostJobs.size(); ++i) {
        for (Run &run : runs)
            if (!run.done && run.target.Login() == hostJobs.at(i).target.Login())
                run.notStarted = true;
        hostJobs[i].line.fill('\0');
        hostJobs[i].description.fill('\0');
    }
    nextHost = batchEnd = int(hostJobs.size());
    for (QByteArray &line : queuedLines)
        line.fill('\0');
    for (qsizetype i = runs.size() - queuedLines.size(); i >= 0 && i < runs.size(); ++i)
        runs[i].notStarted = true;
    queuedLines.clear();
}
