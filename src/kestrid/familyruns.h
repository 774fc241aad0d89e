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
    // queues it. Started or Failed: it started, or did not, now, and the
    // caller traces its start text or answers itself, in its own place
    // among its texts. A queued run calls `started` (may be empty) or
    // `notStarted` when it really starts or fails to, so that its texts
    // are the same as at once.
    Outcome Start(const QString &program, const QStringList &entries, std::function<void()> started,
                  std::function<void()> notStarted);
    // For a child of the family's own that is no run (the shutdown check).
    void ConnectRelays(ScriptProcess &child) const { connectRelays(child); }
    ScriptRunner &Runner() const { return runner; }

private:
    ScriptRunner &runner;
    Connect connectRun;
    Connect connectRelays;
};
