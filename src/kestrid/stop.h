// What the stop family (stop.cpp) alone keeps.
#pragma once

#include <QList>

class ScriptProcess;

// The shutdown checks being waited for. A stop begun during another stop's
// check ends the process and the first stop never resumes, so the stop that
// ends the process ends them: no check outlives the agent.
class ShutdownChecks
{
public:
    void Add(ScriptProcess &check) { waitedFor.append(&check); }
    void Remove(ScriptProcess &check) { waitedFor.removeOne(&check); }
    // Kills each check's process group and reaps it.
    void EndAll();

private:
    QList<ScriptProcess *> waitedFor;
};
