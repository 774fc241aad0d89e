// The hosts of an install or a removal, each in an agent of its own
// (hostjobs.h).
#include "hostjobs.h"

#include "consoleoutput.h"
#include "pendingcommand.h"

#include "commands.h"
#include "hostoutcome.h"
#include "hostpool.h"
#include "hostrun.h"
#include "privatedirs.h"
#include "rebootwatch.h"
#include "sshconfigfile.h"
#include "replyfields.h"
#include "statusrecords.h"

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

HostJobs::HostJobs(const ConsoleSettings &settings, PendingCommand &pending, ConsoleOutput &out, QObject *parent)
    : QObject(parent), settings(settings), pending(pending), out(out), pool(new HostPool(this))
{
    connect(pool, &HostPool::AllEnded, this, &HostJobs::AllKeptEnded);
}

void HostJobs::SetAgent(const AgentLaunch &given, StatusRecords *statusRecords, const SshConfigFile *config)
{
    launch = given;
    records = statusRecords;
    sshConfig = config;
}

void HostJobs::Begin(const QList<Job> &given, int batch)
{
    jobs = given;
    nextHost = 0;
    batchEnd = batch;
    Schedule();
}

void HostJobs::StopHosts()
{
    stopping = true;
    LeaveOutRest();
    for (Job &job : jobs) {
        if (job.run && !job.ended)
            job.run->Stop();
        if (job.watch)
            job.watch->Stop();
    }
    pool->StopAll();
}

bool HostJobs::StopRunning()
{
    bool running = false;
    for (Job &job : jobs) {
        if (job.run && !job.ended) {
            running = true;
            job.run->Stop();
        }
        if (job.watch && !job.ended) {
            running = true;
            job.watch->Stop();
        }
    }
    if (!pool->IsEmpty()) {
        running = true;
        pool->StopAll();
    }
    return running;
}

void HostJobs::KillHosts()
{
    for (Job &job : jobs)
        if (job.run && !job.ended)
            job.run->Kill();
    pool->KillAll();
}

void HostJobs::Schedule()
{
    int running = 0;
    for (const Job &job : qAsConst(jobs))
        running += (job.run || job.watch) && !job.ended ? 1 : 0;
    if (!stopping && running == 0 && nextHost == batchEnd && batchEnd < jobs.size()) {
        int failed = 0;
        for (int i = 0; i < batchEnd; ++i)
            failed += pending.Failed(jobs.at(i).target.Login()) ? 1 : 0;
        if (failed > settings.maxFail) {
            out.Note(QString::fromLatin1(kLeftOut).arg(jobs.size() - batchEnd).arg(failed).arg(settings.maxFail));
            LeaveOutRest();
        } else {
            batchEnd = qMin(batchEnd + settings.serial, int(jobs.size()));
        }
    }
    while (!stopping && running < settings.forks && nextHost < batchEnd) {
        StartHost(nextHost++);
        ++running;
    }
    if (running > 0)
        return;
    if (!stopping && nextHost == jobs.size())
        emit AllDone();
    else if (stopping)
        emit AllStopped();
}

// A host's agents: each with its own trace beside the session's (agents do
// not share a trace file), and the port ssh takes for the host when the
// console's configuration says it alone (the scripts then need not ask ssh).
AgentLaunch HostJobs::HostLaunch(const Target &target, QString *refusal) const
{
    AgentLaunch own = launch;
    own.outputDir = MakeHostDirectory(settings.outputDir, target.user + '@' + target.ProtocolAddress(), refusal);
    const QByteArray port = sshConfig && !launch.sshConfig.isEmpty() ? sshConfig->KnownPort(target.ProtocolAddress()) : QByteArray();
    if (!port.isEmpty())
        own.settings.append({QStringLiteral("KESTRID_SSH_PORT"), QString::fromLatin1(port)});
    return own;
}

void HostJobs::StartHost(int index)
{
    Job &job = jobs[index];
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
    connect(job.run, &HostRun::TraceLine, this, [this, login](const QByteArray &record) { emit TraceLine(login + ": " + record); });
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

void HostJobs::HostReplyArrived(int index, const QByteArray &reply)
{
    const double elapsed = pending.Elapsed();
    out.PrintHuman(QString::fromLatin1(kReplyMark).arg(elapsed, 0, 'f', 3).toUtf8() + reply + '\n');
    const QByteArray login = jobs.at(index).target.user + '@' + jobs.at(index).target.ProtocolAddress();
    const int code = ReplyCode(reply);
    QByteArray step = StepOfReply(reply);
    // A refused description ends the removal.
    if (step.isEmpty() && code >= 0)
        step = StepRefused(reply);
    for (Run &run : pending.runs) {
        if (step.isEmpty() || code < 0)
            break;
        if (run.done || run.step != step || run.target.user + '@' + run.target.ProtocolAddress() != login)
            continue;
        const std::optional<StatusRecord> record = records->Take(step, code, {login});
        pending.Settle(&run, reply, record, true);
        run.seconds = elapsed;
        if (settings.json)
            out.PrintJson(RunJson(run));
        else
            out.Print(RunDetail(run).toUtf8());
        if (!RunSucceeded(run))
            pending.failures << ShownLine(reply);
        emit RunSettled(run);
        return;
    }
    // A run of no step of its own: a removal the agent runs again, once
    // for each further entry of its list (or the reboot request's), which
    // finds nothing left. Its record is spent all the same.
    if (!step.isEmpty() && code >= 0) {
        const std::optional<StatusRecord> record = records->Take(step, code, {login});
        Run again(jobs.at(index).target, step);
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

Run *HostJobs::RunOf(int index, const QByteArray &step)
{
    return pending.RunOf(jobs.at(index).target.Login(), step);
}

// A request of the host's agent had its final reply: the reboot follows a
// removal that succeeded (one that ended 0; a target without systemd, or
// a failed removal, is not rebooted), else the agent stops.
void HostJobs::HostRequestDone(int index)
{
    Job &job = jobs[index];
    const Run *removal = RunOf(index, "remove");
    if (!stopping && !job.rebootLine.isEmpty() && !job.rebootSent && removal && removal->done
        && removal->code == 0) {
        job.rebootSent = true;
        pending.runs << Run{job.target, "reboot"};
        job.run->Request(job.rebootLine);
        job.rebootLine.clear();
        return;
    }
    // One that rebooted its host stops (its stop checks the shutdown);
    // any other is kept for the session's next request of this host.
    if (job.rebootSent || stopping) {
        job.run->Stop();
        return;
    }
    HostRun *run = job.run;
    job.run = nullptr;
    disconnect(run, nullptr, this, nullptr);
    pool->Keep(job.target.Login(), run, job.carriesFiles);
    job.ended = true;
    job.password.fill('\0');
    Schedule();
}

void HostJobs::HostEnded(int index, const QString &problem)
{
    Job &job = jobs[index];
    job.run->deleteLater();
    job.run = nullptr;
    const QByteArray login = job.target.Login();
    for (Run &run : pending.runs) {
        if (run.done || run.notStarted || run.target.Login() != login)
            continue;
        run.done = true;
        run.agentsOwn = true;
        run.code = 1;
        run.reason = problem.isEmpty() ? QString::fromLatin1(kNoReply) : problem;
        run.seconds = pending.Elapsed();
        if (settings.json)
            out.PrintJson(RunJson(run));
        else
            out.Print(RunDetail(run).toUtf8());
        pending.failures << run.reason.toUtf8();
    }
    const Run *reboot = RunOf(index, "reboot");
    if (problem.isEmpty() && !stopping && reboot && RunSucceeded(*reboot)) {
        WatchReturn(index);
        return;
    }
    job.ended = true;
    job.password.fill('\0');
    Schedule();
}

// The agent has stopped after its checks of the shutdown (their records
// say whether one confirmed it); the host's return is watched from now to
// --reboot-timeout after the reboot was scheduled.
void HostJobs::WatchReturn(int index)
{
    Job &job = jobs[index];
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
    const qint64 left = qint64(settings.rebootTimeoutS) * 1000 - (pending.sinceSent.elapsed() - qint64(reboot->seconds * 1000));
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

void HostJobs::ReturnKnown(int index, bool back, const QString &why)
{
    Job &job = jobs[index];
    if (job.watch)
        job.watch->deleteLater();
    job.watch = nullptr;
    job.ended = true;
    Run *reboot = RunOf(index, "reboot");
    reboot->back = back ? Run::Return::Back : Run::Return::NotBack;
    reboot->backSeconds = pending.Elapsed() - reboot->seconds;
    reboot->notBackWhy = why;
    if (settings.json)
        out.PrintJson(RunJson(*reboot));
    else
        out.Print(ReturnDetail(*reboot).toUtf8());
    if (!back)
        pending.failures << job.target.Login() + ": did not come back: " + why.toUtf8();
    Schedule();
}

// Nothing more starts: the hosts not yet begun are not started.
void HostJobs::LeaveOutRest()
{
    for (int i = nextHost; i < jobs.size(); ++i) {
        for (Run &run : pending.runs)
            if (!run.done && run.target.Login() == jobs.at(i).target.Login())
                run.notStarted = true;
        jobs[i].line.fill('\0');
        jobs[i].description.fill('\0');
        jobs[i].keptLine.fill('\0');
        jobs[i].password.fill('\0');
    }
    nextHost = batchEnd = int(jobs.size());
}
