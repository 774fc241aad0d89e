// The scout's side of the script runs: a family's run handed to the runner
// with the scout's completion slot, start text and start-failure answer,
// and the scout's relays of the child's output. Every slot acts on the child
// that signalled it, so runs that overlap never disturb each other; a child
// is released once it has ended and its last line has been relayed.
#include "scout.h"

#include "scriptprocess.h"

CScout::RunOutcome CScout::StartScriptRun(const QString &program, const QStringList &entries,
                                          RunFinishedSlot finished, RunStarted started,
                                          RunNotStarted notStarted)
{
    ScriptRunner::Run run{program, entries,
                          [this, finished](ScriptProcess &child) {
                              scriptProcess = &child;
                              connect(&child, &QProcess::finished, this, finished);
                              connect(&child, &QProcess::readyReadStandardOutput, this,
                                      &CScout::ReadScoutServiceStdout);
                              connect(&child, &QProcess::readyReadStandardError, this,
                                      &CScout::ReadScoutServiceStdErr);
                          },
                          [this, started] {
                              if (started)
                                  (this->*started)();
                          },
                          [this, notStarted] { (this->*notStarted)(); }};
    return runner.Start(std::move(run));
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
