// A family's script runs, handed to the runner.
#include "familyruns.h"

FamilyRuns::FamilyRuns(ScriptRunner &runner, Connect connectRun, Connect connectRelays)
    : runner(runner), connectRun(std::move(connectRun)), connectRelays(std::move(connectRelays))
{
}

FamilyRuns::Outcome FamilyRuns::Start(const QString &program, const QStringList &entries,
                                      std::function<void()> started, std::function<void()> notStarted)
{
    return runner.Start({program, entries, connectRun, std::move(started), std::move(notStarted)});
}
