// Installing the suite's service on a remote host: "d InstallService"
// describes the target and runs "./Varnholt.sh" with the service's
// parameters; the script's exit code is the reply.
#pragma once

#include "familycontext.h"

#include <QProcess>

class RequestView;

class Install
{
public:
    explicit Install(FamilyContext context) : context(std::move(context)) {}

    void HandleInstallServiceCmd(const RequestView &request);
    // The install run on the target record; always true.
    bool Varnholt();
    // The scout's slot of the same name forwards here.
    void InstallScoutServiceFinished(int exitCode, QProcess::ExitStatus procExitStatus);

private:
    void Started();
    void NotStarted();

    FamilyContext context;
};
