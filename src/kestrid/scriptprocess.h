// A child process running one sibling script. The scripts read their
// parameters from the environment in a fixed order: the agent's own entries
// as they stand, then the run's entries, a repeated name included. QProcess
// would sort and fold such a list, so the block is prepared here and handed
// to the child as it is. Each script leads a process group of its own, so
// that ending the run reaches what the script started (ssh, sshpass) too,
// and is sent SIGTERM should the agent die without ending it.
#pragma once

#include "outputpieces.h"

#include <QProcess>
#include <QStringList>

// The sibling scripts, in the agent's working directory.
inline constexpr char kControlScript[] = "./Varnholt.sh";
inline constexpr char kDiscoveryScript[] = "./quilm0.sh";

// The exit code that start-failure replies give: the child never ran. (The
// object itself then holds 255, the code of Qt's failed start.)
inline constexpr int kNeverRanExitCode = 0;

class ScriptProcess : public QProcess
{
    Q_OBJECT

public:
    ScriptProcess();

    // Starts `program` with no arguments, its environment the agent's of
    // this moment followed by `entries` ("NAME=value"), and waits up to
    // 30 s for it to run.
    bool StartScript(const QString &program, const QStringList &entries);

    // Sends `signal` to the script's process group.
    void SignalGroup(int signal);

    // The output of each channel, cut into traceable pieces.
    OutputPieces standardOutput;
    OutputPieces standardError;
};

// The soft limit of open files the agent was started with; children get it
// back, whatever the agent raised its own to.
void SetChildDescriptorLimit(quint64 limit);
