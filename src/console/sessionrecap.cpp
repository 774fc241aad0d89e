// The recap of a session: the table of a command's runs, the failures
// kept for the summary (and a script's stop at its first one), and the
// status the console ends with.
#include "session.h"

#include "commands.h"
#include "hostoutcome.h"
#include "lineinput.h"
#include "tracefollower.h"

#include <QTimer>

namespace {

const char kCrashed[] = "the agent crashed (killed by signal %1)";
const char kEndedWith[] = "the agent ended with status %1";
const char kEndedEarly[] = "the agent ended (status %1) while \"%2\" waited for its final reply";
const char kEndedUnasked[] = "the agent ended (status %1) without being asked to stop";
const char kFailedCount[] = "%1 command(s) reported a failure:";
const char kFailure[] = "  %1: %2 -> %3";
const char kStoppedAt[] = "stopped at %1; %2 line(s) not run; --keep-going runs them";
const char kStoppedAtLast[] = "stopped at %1";
const char kStoppedByStop[] = "stopped at %1 by \"stop\"; %2 line(s) not run";
const char kOutputIn[] = "the agent's trace and results are in %1";

} // namespace

void Session::Refuse(const QByteArray &typed, const QString &error)
{
    out.Note(error);
    if (!interactive) {
        failures << QString::fromLatin1(kFailure).arg(pending.where, QString::fromUtf8(ShownLine(typed)), error);
        if (!settings.keepGoing) {
            StopAtFailure();
            return;
        }
    }
    NextCommand();
}

void Session::CommandDone()
{
    out.ClearProgress();
    indicator->stop();
    if (Protocol::RowOf(tracker.Kind()).endsAgent) {
        state = State::Stopping; // the agent ends now
        const int left = int(commandsFirst.size()) + input->LinesLeft();
        if (!interactive && left > 0)
            out.Note(QString::fromLatin1(kStoppedByStop).arg(pending.where).arg(left));
        return;
    }
    if (pending.runs.size() > 1 || (!hosts->IsEmpty() && !pending.runs.isEmpty() && pending.runs.first().step != "discovery"))
        ShowRecap();
    else if (pending.runs.size() == 1 && pending.runs.first().step == "discovery" && pending.runs.first().code == 0)
        out.PrintHuman(FactsTable(pending.runs.first().resultPath).toUtf8());
    outcomes.Add(pending.runs);
    pending.runs.clear();
    hosts->Clear();
    if (!pending.failures.isEmpty()) {
        failures << QString::fromLatin1(kFailure).arg(pending.where, QString::fromUtf8(pending.typed),
                                                       QString::fromUtf8(pending.failures.join(" | ")));
        if (!interactive && !settings.keepGoing) {
            StopAtFailure();
            return;
        }
    }
    NextCommand();
}

// The command's hosts, one row each, and the totals by host; in the JSON
// output the same as one object.
void Session::ShowRecap()
{
    const QList<HostOutcome> hosts = HostOutcomes(pending.runs);
    out.PrintHuman(HostTable(hosts).toUtf8());
    if (settings.json)
        out.PrintJson(RecapJson(pending.typed, hosts));
}

// A script stops at its first failure, and says so.
void Session::StopAtFailure()
{
    const int left = int(commandsFirst.size()) + input->LinesLeft();
    if (left > 0)
        out.Note(QString::fromLatin1(kStoppedAt).arg(pending.where).arg(left));
    else
        out.Note(QString::fromLatin1(kStoppedAtLast).arg(pending.where));
    StopAgent();
}

void Session::AgentEnded(int exitCode, QProcess::ExitStatus status)
{
    agentEnd = qMakePair(exitCode, status);
    EndWhenAllEnded();
}

// The session ends when its agent and every host's agent have ended, with
// the recap of a command cut short.
void Session::EndWhenAllEnded()
{
    if (!agentEnd || state == State::Ended)
        return;
    if (hosts->StopRunning())
        return;
    const int exitCode = agentEnd->first;
    const QProcess::ExitStatus status = agentEnd->second;
    if (settings.followTrace)
        follower->CatchUp();
    out.ClearProgress();
    indicator->stop();
    outcomes.Add(pending.runs);
    const int result = FinalStatus(exitCode, status);
    if (!pending.runs.isEmpty())
        ShowRecap();
    if (!failures.isEmpty())
        out.Note(QString::fromLatin1(kFailedCount).arg(failures.size()) + QLatin1Char('\n') + failures.join(QLatin1Char('\n')));
    out.Note(QString::fromLatin1(kOutputIn).arg(settings.outputDir));
    out.PrintJsonEnd(settings.outputDir, result);
    state = State::Ended;
    emit Ended(result);
}

// The agent's end decides first, then what the commands reported: in a
// script only, since a person has seen each reply.
int Session::FinalStatus(int exitCode, QProcess::ExitStatus status)
{
    if (killed)
        return interruptStatus;
    if (status == QProcess::CrashExit) {
        out.Note(QString::fromLatin1(kCrashed).arg(exitCode));
        return kSignalBase + exitCode;
    }
    if (state == State::Waiting) {
        out.Note(QString::fromLatin1(kEndedEarly).arg(exitCode).arg(QString::fromUtf8(pending.typed)));
        return exitCode != 0 ? exitCode : kFailedStatus;
    }
    if (state != State::Stopping) {
        out.Note(QString::fromLatin1(kEndedUnasked).arg(exitCode));
        return exitCode != 0 ? exitCode : kFailedStatus;
    }
    if (exitCode != 0) {
        out.Note(QString::fromLatin1(kEndedWith).arg(exitCode));
        return exitCode;
    }
    if (interrupted)
        return interruptStatus;
    return outcomes.Status(!failures.isEmpty() && !interactive, kFailedStatus);
}
