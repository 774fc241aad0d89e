// What a session tells of its commands and its status (sessionrecap.h).
#include "sessionrecap.h"

#include "hostoutcome.h"

namespace {

const char kFailedCount[] = "%1 command(s) reported a failure:";
const char kFailure[] = "  %1: %2 -> %3";
const char kOutputIn[] = "the agent's trace and results are in %1";

} // namespace

SessionRecap::SessionRecap(const ConsoleSettings &settings, ConsoleOutput &out) : settings(settings), out(out) {}

void SessionRecap::ShowHosts(const QByteArray &typed, const QList<Run> &runs)
{
    const QList<HostOutcome> hosts = HostOutcomes(runs);
    out.PrintHuman(HostTable(hosts).toUtf8());
    if (settings.json)
        out.PrintJson(RecapJson(typed, hosts));
}

void SessionRecap::AddRuns(const QList<Run> &runs)
{
    outcomes.Add(runs);
}

void SessionRecap::AddFailure(const QString &where, const QString &line, const QString &what)
{
    failures << QString::fromLatin1(kFailure).arg(where, line, what);
}

void SessionRecap::ShowSummary()
{
    if (!failures.isEmpty())
        out.Note(QString::fromLatin1(kFailedCount).arg(failures.size()) + QLatin1Char('\n') + failures.join(QLatin1Char('\n')));
    out.Note(QString::fromLatin1(kOutputIn).arg(settings.outputDir));
}

int SessionRecap::Status(bool script) const
{
    return outcomes.Status(!failures.isEmpty() && script, kFailedStatus);
}
