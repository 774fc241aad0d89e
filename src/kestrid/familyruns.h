// The script runs of one command family: each is handed to the script
// runner with the family's completion slot on the scout and the output
// relays (which the scout binds when it makes the family), the family's
// start text and its start-failure answer.
#pragma once

#include "scriptrunner.h"

#include <functional>

class ScriptProcess;

class FamilyRuns
{
public:
    using Outcome = ScriptRunner::Outcome;
    using Connect = std::function<void(ScriptProcess &)>;

    // `connectRun`: a run's end to the family's slot and its output to the
    // relays; `connectRelays`: the output alone.
    FamilyRuns(ScriptRunner &runner, Connect connectRun, Connect connectRelays);

    // Starts a run at once while a place is free and none waits, else
    // queues it. `started` (may be empty) traces the family's start text
    // when the run starts, `notStarted` answers a run that cannot: at once,
    // before Start returns, or for a queued run when its turn comes, so that
    // its texts are the same either way. The runner traces nothing while it
    // takes a run, so a caller's texts before and after the call stand
    // around them.
    Outcome Start(const QString &program, const QStringList &entries, const std::function<void()> &started,
                  const std::function<void()> &notStarted);
    // For a child of the family's own that is no run (the shutdown check).
    void ConnectRelays(ScriptProcess &child) const { connectRelays(child); }
    ScriptRunner &Runner() const { return runner; }

private:
    ScriptRunner &runner;
    Connect connectRun;
    Connect connectRelays;
};
