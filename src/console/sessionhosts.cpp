// The hosts of an install or a removal, each in an agent of its own: at
// most --forks at a time, in batches of --serial; after a batch with more
// failed hosts than --max-fail allows, the rest are not started. Each
// host's replies are that host's, and its status record gives the reason.
// A removal's reboot is asked for only once the removal succeeded, in the
// same agent; after the agent's stop (its checks of the shutdown) the
// host's return is watched by its boot id, and until it is known the host
// still counts as running, so the next batch waits for it.
#include "session.h"

#include "commands.h"
#include "hostoutcome.h"
#include "hostpool.h"
#include "hostrun.h"
#include "privatedirs.h"
#include "rebootwatch.h"
#include "statusrecords.h"

#include "Common/protocol.h"

#include <QTimer>

namespace {

const char kSentMark[] = "-> ";
const char kReplyMark[] = "<- %1s  ";
const char kNoReply[] = "the host's agent ended without a reply";
const char kLeftOut[] = "%1 host(s) not started: %2 failed, more than --max-fail %3 allows";
const char kReturnDir[] = "/returns";
const char kAgain[] = "   %1  again (the agent runs it once for each entry of its list): %2\n";
// The shutdown check's code for a shutdown it saw (remote/README.md).
constexpr int kShutdownConfirmed = 77;
const char kWatching[] = "   %1  %2; waiting up to %3 s for it to answer with a new boot id\n";
const char kConfirmed[] = "shutdown confirmed by the agent's check";
const char kNotConfirmed[] = "the agent's checks did not confirm the shutdown";

} // namespace

void Session::ScheduleHosts()
{
    int running = 0;
    for (const HostJob &job : qAsConst(hostJobs))
        running += (job.run || job.watch) && !job.ended ? 1 : 0;
    if (state == State::Waiting && running == 0 && nextHost == batchEnd && batchEnd < hostJobs.size()) {
        int failed = 0;
        for (int i = 0; i < batchEnd; ++i)
            failed += HostFailed(i) ? 1 : 0;
        if (failed > settings.maxFail) {
            out.Note(QString::fromLatin1(kLeftOut).arg(hostJobs.size() - batchEnd).arg(failed).arg(settings.maxFail));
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

// A host's agents: each with its own trace beside the session's (agents do
// not share a trace file).
AgentLaunch Session::HostLaunch(const Target &target, QString *refusal) const
{
    AgentLaunch own = launch;
    own.outputDir = MakeHostDirectory(settings.outputDir, target.user + '@' + target.ProtocolAddress(), refusal);
    return own;
}

void Session::StartHost(int index)
{
    HostJob &job = hostJobs[index];
    // The host's agent of an earlier request, logged in already; a removal
    // describes its target to it at once.
    HostRun *kept = pool->Take(job.target.Login());
    QString refusal;
    job.run = kept ? kept : new HostRun(HostLaunch(job.target, &refusal), job.line, job.description, this);
    job.line.fill('\0');
    job.description.fill('\0');
    connect(job.run, &HostRun::Sent, this, [this](const QByteArray &line) { out.PrintHuman(kSentMark + ShownLine(line) + '\n'); });
    connect(job.run, &HostRun::ReplyArrived, this, [this, index](const QByteArray &reply) { HostReplyArrived(index, reply); });
    connect(job.run, &HostRun::RequestDone, this, [this, index] { HostRequestDone(index); });
    connect(job.run, &HostRun::Ended, this, [this, index](const QString &problem) { HostEnded(index, problem); });
    // -t: each host agent's trace too, its records named by their host.
    const QByteArray login = job.target.Login();
    connect(job.run, &HostRun::TraceLine, this, [this, login](const QByteArray &record) { ShowTraceLine(login + ": " + record); });
    if (settings.followTrace && !kept && refusal.isEmpty())
        job.run->FollowTrace();
    // Without its directory it is never started, and ends once the loop turns.
    if (!refusal.isEmpty())
        QTimer::singleShot(0, job.run, [this, index, refusal] { HostEnded(index, refusal); });
    else if (kept)
        job.run->Request(job.keptLine);
    else
        job.run->Start();
    job.keptLine.fill('\0');
}

void Session::HostReplyArrived(int index, const QByteArray &reply)
{
    const double elapsed = sinceSent.elapsed() / 1000.0;
    out.PrintHuman(QString::fromLatin1(kReplyMark).arg(elapsed, 0, 'f', 3).toUtf8() + reply + '\n');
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
            out.PrintJson(RunJson(run));
        else
            out.Print(RunDetail(run).toUtf8());
        if (!RunSucceeded(run))
            pendingFailures << ShownLine(reply);
        NoteServiceRun(run);
        return;
    }
    // A run of no step of its own: a removal the agent runs again, once
    // for each further entry of its list (or the reboot request's), which
    // finds nothing left. Its record is spent all the same.
    if (!step.isEmpty() && code >= 0) {
        const std::optional<StatusRecord> record = records->Take(step, code, {login});
        Run again(hostJobs.at(index).target, step);
        again.done = true;
        again.code = code;
        again.outcome = record ? record->outcome : QByteArray();
        const QString what = OutcomeWords(again);
        if (!settings.json && !what.isEmpty())
            out.Print(QString::fromLatin1(kAgain).arg(QString::fromUtf8(again.target.Login()), what).toUtf8());
    }
    if (settings.json)
        out.PrintJson(ReplyJson(reply, elapsed));
}

Run *Session::RunOf(int index, const QByteArray &step)
{
    const QByteArray login = hostJobs.at(index).target.Login();
    for (Run &run : runs)
        if (run.step == step && run.target.Login() == login)
            return &run;
    return nullptr;
}

// A request of the host's agent had its final reply: the reboot follows a
// removal that succeeded (one that ended 0; a target without systemd, or
// a failed removal, is not rebooted), else the agent stops.
void Session::HostRequestDone(int index)
{
    HostJob &job = hostJobs[index];
    const Run *removal = RunOf(index, "remove");
    if (state == State::Waiting && !job.rebootLine.isEmpty() && !job.rebootSent && removal && removal->done
        && removal->code == 0) {
        job.rebootSent = true;
        runs << Run{job.target, "reboot"};
        job.run->Request(job.rebootLine);
        job.rebootLine.clear();
        return;
    }
    // One that rebooted its host stops (its stop checks the shutdown);
    // any other is kept for the session's next request of this host.
    if (job.rebootSent || state != State::Waiting) {
        job.run->Stop();
        return;
    }
    HostRun *run = job.run;
    job.run = nullptr;
    disconnect(run, nullptr, this, nullptr);
    pool->Keep(job.target.Login(), run, job.carriesFiles);
    job.ended = true;
    job.password.fill('\0');
    ScheduleHosts();
}

void Session::HostEnded(int index, const QString &problem)
{
    HostJob &job = hostJobs[index];
    job.run->deleteLater();
    job.run = nullptr;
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
            out.PrintJson(RunJson(run));
        else
            out.Print(RunDetail(run).toUtf8());
        pendingFailures << run.reason.toUtf8();
    }
    const Run *reboot = RunOf(index, "reboot");
    if (problem.isEmpty() && state == State::Waiting && reboot && RunSucceeded(*reboot)) {
        WatchReturn(index);
        return;
    }
    job.ended = true;
    job.password.fill('\0');
    ScheduleHosts();
}

// The agent has stopped after its checks of the shutdown (their records
// say whether one confirmed it); the host's return is watched from now to
// --reboot-timeout after the reboot was scheduled.
void Session::WatchReturn(int index)
{
    HostJob &job = hostJobs[index];
    const Run *reboot = RunOf(index, "reboot");
    const QByteArray login = job.target.Login();
    const bool confirmed =
        records->Take("check", kShutdownConfirmed, {job.target.user + '@' + job.target.ProtocolAddress()}).has_value();
    QString refusal;
    AgentLaunch own = HostLaunch(job.target, &refusal);
    if (!refusal.isEmpty()) {
        // Its directory, made at its first request, is gone or changed.
        QTimer::singleShot(0, this, [this, index, refusal] { ReturnKnown(index, false, refusal); });
        return;
    }
    own.resultDir = settings.privateDir + QLatin1String(kReturnDir);
    own.statusDir.clear();
    QDir().mkpath(own.resultDir);
    const qint64 left = qint64(settings.rebootTimeoutS) * 1000 - (sinceSent.elapsed() - qint64(reboot->seconds * 1000));
    out.PrintHuman(QString::fromLatin1(kWatching)
                   .arg(QString::fromUtf8(login), QLatin1String(confirmed ? kConfirmed : kNotConfirmed))
                   .arg(qMax<qint64>(left, 0) / 1000)
                   .toUtf8());
    job.watch = new RebootWatch(own, job.target, job.password, reboot->bootId, int(qMax<qint64>(left, 0)), this);
    job.password.fill('\0');
    connect(job.watch, &RebootWatch::Done, this,
            [this, index](bool back, const QString &why) { ReturnKnown(index, back, why); });
    job.watch->Start();
}

void Session::ReturnKnown(int index, bool back, const QString &why)
{
    HostJob &job = hostJobs[index];
    if (job.watch)
        job.watch->deleteLater();
    job.watch = nullptr;
    job.ended = true;
    Run *reboot = RunOf(index, "reboot");
    reboot->back = back ? Run::Return::Back : Run::Return::NotBack;
    reboot->backSeconds = sinceSent.elapsed() / 1000.0 - reboot->seconds;
    reboot->notBackWhy = why;
    if (settings.json)
        out.PrintJson(RunJson(*reboot));
    else
        out.Print(ReturnDetail(*reboot).toUtf8());
    if (!back)
        pendingFailures << job.target.Login() + ": did not come back: " + why.toUtf8();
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

// Nothing more starts: the hosts not yet begun are not started.
void Session::LeaveOutRest()
{
    for (int i = nextHost; i < hostJobs.size(); ++i) {
        for (Run &run : runs)
            if (!run.done && run.target.Login() == hostJobs.at(i).target.Login())
                run.notStarted = true;
        hostJobs[i].line.fill('\0');
        hostJobs[i].description.fill('\0');
        hostJobs[i].keptLine.fill('\0');
        hostJobs[i].password.fill('\0');
    }
    nextHost = batchEnd = int(hostJobs.size());
}
