// OS discovery of a remote host: "d Kestrid" fills the target record and
// runs "./quilm0.sh", which does the remote work; its exit code is the reply.
#pragma once

#include "familycontext.h"

#include <QProcess>

class RequestView;

class Discovery
{
public:
    explicit Discovery(FamilyContext context) : context(std::move(context)) {}

    void HandleKestridCmd(const RequestView &request);
    void StartQuilm0(RemoteService &target);
    // The scout's slot of the same name forwards here.
    void InstallQuilmScoutServiceFinished(int exitCode, QProcess::ExitStatus procExitStatus);

private:
    void Started();
    void NotStarted();

    FamilyContext context;
};
