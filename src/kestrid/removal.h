// Removing the suite's service from a remote host: "d RemoveService" notes
// the reboot wish and runs "./Varnholt.sh" once per entry of the
// RemoteService list, then the reboot if asked (reboot.h). With no target
// described yet it asks the parent with "d GetHostInfo", whose answer
// describes the target and then removes.
#pragma once

#include "familycontext.h"

#include <QProcess>
#include <QString>
#include <QStringList>

class Reboot;
class RequestView;
class Stop;

// The reboot wish of the last removal request (rebootAfterRemove,
// rebootDelay and rebootMessage): kept while the agent asks the parent for
// the target's description, then handed to the reboot run.
struct PendingReboot
{
    bool rebootAfterRemove = false;
    // Whole minutes in decimal, or "now".
    QString rebootDelay;
    // Everything after the request's fourth blank, its line end included.
    QString rebootMessage;
};

class Removal
{
public:
    // A removal that asks for a reboot starts it (`reboot`) and has the
    // stop confirm its shutdown (`stop`).
    Removal(FamilyContext context, Reboot &reboot, Stop &stop)
        : context(std::move(context)), reboot(reboot), stop(stop)
    {
    }

    void HandleRemoveServiceCmd(const RequestView &request);
    void HandleGetHostInfoCmd(const RequestView &request);
    void RequestHostInfo();
    void RemoveService();
    bool RemoveScoutService(const QStringList &entries);
    // The scout's slot of the same name forwards here.
    void RemoveScoutServiceFinished(int exitCode, QProcess::ExitStatus procExitStatus);

private:
    // The entries of a removal run; every run of one removal shares them.
    QStringList RemovalEntries() const;
    void NotStarted();

    FamilyContext context;
    Reboot &reboot;
    Stop &stop;
    PendingReboot pendingReboot;
};
