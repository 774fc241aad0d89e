// The hosts this session installed on (installedhosts.h).
#include "installedhosts.h"

#include "commands.h"
#include "runreport.h"

void InstalledHosts::BeginRemoval(const ConsoleCommand &command)
{
    removing.clear();
    if (command.service.isEmpty()) {
        removing = installed;
        return;
    }
    for (const Target &target : qAsConst(command.targets)) {
        QByteArray exe = command.service;
        for (const Host &host : qAsConst(installed))
            if (host.target.Login() == target.Login() && host.service == command.service)
                exe = host.exe;
        removing << Host{target, exe, command.service};
    }
}

void InstalledHosts::BeginInstall(const QByteArray &exe, const QByteArray &service)
{
    pendingExe = exe;
    pendingService = service;
}

// An install that placed the service adds its host (with the service), a
// removal that left it without the service takes it off.
void InstalledHosts::NoteServiceRun(const Run &run)
{
    if (!RunSucceeded(run))
        return;
    const QByteArray login = run.target.Login();
    if (run.step == "install" && run.outcome != "skipped") {
        for (qsizetype i = 0; i < installed.size(); ++i)
            if (installed.at(i).target.Login() == login)
                installed.removeAt(i--);
        installed << Host{run.target, pendingExe, pendingService};
    } else if (run.step == "remove" && run.outcome != "foreign") {
        for (const Host &host : qAsConst(removing))
            if (host.target.Login() == login)
                for (qsizetype i = 0; i < installed.size(); ++i)
                    if (installed.at(i).target.Login() == login && installed.at(i).service == host.service)
                        installed.removeAt(i--);
    }
}
