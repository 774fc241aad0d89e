// The scout's side of the script runs: each family's runs bound to its
// completion slot on the scout and to the relays of the child's output.
// Every slot acts on the child that signalled it, so runs that overlap
// never disturb each other; a child is released once it has ended and its
// last line has been relayed.
#include "scout.h"

#include "scriptprocess.h"

FamilyContext CScout::ContextFor(RunFinishedSlot finished)
{
    return {ReplySink(*this),
            FamilyRuns(
                runner, [this, finished](ScriptProcess &child) { ConnectRun(child, finished); },
                [this](ScriptProcess &child) { ConnectRelays(child); }),
            remoteService, remoteServiceList, outputDir};
}

void CScout::ConnectRun(ScriptProcess &child, RunFinishedSlot finished)
{
    scriptProcess = &child;
    connect(&child, &QProcess::finished, this, finished);
    ConnectRelays(child);
}

void CScout::ConnectRelays(ScriptProcess &child)
{
    connect(&child, &QProcess::readyReadStandardOutput, this, &CScout::ReadScoutServiceStdout);
    connect(&child, &QProcess::readyReadStandardError, this, &CScout::ReadScoutServiceStdErr);
}

void CScout::ReleaseRun()
{
    sender()->deleteLater();
}

void CScout::ReadScoutServiceStdout()
{
    RelayOutput(qobject_cast<ScriptProcess *>(sender()), QProcess::StandardOutput);
}

void CScout::ReadScoutServiceStdErr()
{
    RelayOutput(qobject_cast<ScriptProcess *>(sender()), QProcess::StandardError);
}
