// A family's script runs, handed to the runner.
#include "familyruns.h"

FamilyRuns::FamilyRuns(ScriptRunner &runner, Connect connectRun, Connect connectRelays)
    : runner(runner), connectRun(std::move(connectRun)), connectRelays(std::move(connectRelays))
{
}

FamilyRuns::Outcome FamilyRuns::Start(const QString &program, const QStringList &entries,
                                      const std::function<void()> &started, const std::function<void()> &notStarted)
{
    const Outcome outcome = runner.Start({program, entries, connectRun, started, notStarted});
    if (outcome == Outcome::Started && started)
        started();
    else if (outcome == Outcome::Failed)
        notStarted();
    return outcome;
}
