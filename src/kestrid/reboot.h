// Rebooting a Linux target after a removal that asked for it: runs
// "./Varnholt.sh" with the reboot arguments; the script's exit code is the
// reply. The stop (stop.h) later waits for the shutdown.
#pragma once

#include "familycontext.h"

#include <QProcess>

class Reboot
{
public:
    explicit Reboot(FamilyContext context) : context(std::move(context)) {}

    void RebootLinuxHost(RemoteService *target, const QString &delay, const QString &message);
    // The scout's slot of the same name forwards here.
    void KestridRebootServerFinished(int exitCode, QProcess::ExitStatus procExitStatus);

private:
    // The reboot's texts, from "Start of RebootLinuxHost" to "End of
    // RebootLinuxHost", for a run that started or did not (answered then).
    void Started();
    void NotStarted();

    FamilyContext context;
};
