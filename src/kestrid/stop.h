// The stop ("i stop"), the stop routine's wait for a rebooted target's
// shutdown, and the shutdown checks it runs.
#pragma once

#include "familycontext.h"

#include <QList>

#include <functional>

class QObject;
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

class Stop
{
public:
    // `scout` receives the waits' TimeExpired(); `readParent` reads the
    // parent's lines that came in while the stop waits.
    Stop(FamilyContext context, QObject &scout, std::function<void()> readParent)
        : context(std::move(context)), scout(scout), readParent(std::move(readParent))
    {
    }

    // A reboot of `target` was started: the stop confirms its shutdown.
    void ConfirmShutdownAtStop(RemoteService *target);
    bool CheckRemoteShutdown(RemoteService *target);
    // The stop routine up to its answer: waits for a rebooted target's
    // shutdown, ends the checks and the runs, closes the trace and answers
    // Protocol::kStopped. The scout then releases the link and ends.
    void ClientExit();
    void TimeExpired() { timerExpired = true; }
    // Ends the shutdown checks being waited for (the agent ends).
    void EndChecks() { shutdownChecks.EndAll(); }

private:
    // Lets events flow, the parent's commands included, until `done`.
    void WaitServingParent(const std::function<bool()> &done);

    FamilyContext context;
    QObject &scout;
    std::function<void()> readParent;
    bool rebootRequested = false;
    bool shutdownActive = false;
    // The one record `remoteService`, once per removal that asked for a
    // reboot: the stop checks the first entry's shutdown.
    QList<RemoteService *> rebootList;
    bool timerExpired = false;
    ShutdownChecks shutdownChecks;
};
