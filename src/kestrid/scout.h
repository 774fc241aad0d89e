// The scout: the one object that does the agent's work. It reads command
// lines from the parent, hands each to its command family by the table of
// Common/protocol.h, and is the receiver of the runs' signals: each
// completion slot forwards to the family that started the run.
//
// Each family is an object of its own that holds the whole of its command
// (parse, environment, start, reply) and its state; the families are the
// members listed under "The command families" below, the one list of them
// with the command each owns. What they reach is a FamilyContext
// (familycontext.h): the replies, their script runs, the target record and
// the RemoteService list. Shared by them: the request view (requestview.h),
// the describing of a target (targetdescription.h), the script runner and
// its children.
#pragma once

#include "Common/procbase.h"
#include "discovery.h"
#include "install.h"
#include "reboot.h"
#include "remoteservice.h"
#include "removal.h"
#include "scriptrunner.h"
#include "stop.h"
#include "suitehelpers/hostlist.h"

#include <QIODevice>
#include <QList>
#include <QPointer>
#include <QProcess>
#include <QString>

class RequestView;

class CScout : public CProcBase
{
    Q_OBJECT

public:
    CScout();
    // Ends the runs that are left; the process goes on (see EndProcess).
    ~CScout() override;
    // The agent's one way out: ends every run, then the process with
    // status 0. The stop, a terminating signal and start-up (once the event
    // loop returns: the link has failed) all end here.
    void EndProcess();

    bool IsReady() override;
    void CallerSocketReady() override;
    // The receive loop over a source of command lines: the caller socket
    // (CallerSocketInputArrived), or the fuzzer's input.
    void ReadCommands(QIODevice &input);
    // The stop routine (Stop::ClientExit), then the link released and the
    // process ended.
    void ClientExit(int exitCode, QProcess::ExitStatus exitStatus) override;
    // A terminating signal: ends the script runs and the process.
    void EndOnSignal(int signal);

public slots:
    void ClientOutput() override;
    void ClientError() override;
    void CallerSocketInputArrived() override;
    void TimeExpired();
    void ReadScoutServiceStdout();
    void ReadScoutServiceStdErr();
    void InstallQuilmScoutServiceFinished(int exitCode, QProcess::ExitStatus procExitStatus);
    void InstallScoutServiceFinished(int exitCode, QProcess::ExitStatus procExitStatus);
    void RemoveScoutServiceFinished(int exitCode, QProcess::ExitStatus procExitStatus);
    void KestridRebootServerFinished(int exitCode, QProcess::ExitStatus procExitStatus);

private:
    // Receive loop and dispatch (scout.cpp).
    void Dispatch(const RequestView &request);
    // Answers a line longer than the limit, of which `start` is the first part.
    void RefuseLongLine(const QByteArray &start);
    void HandleICmd(const RequestView &request);
    void HandleDCmd(const RequestView &request);

    // Script runs (scoutruns.cpp).
    using RunFinishedSlot = void (CScout::*)(int, QProcess::ExitStatus);
    // A family's context, its runs ending in `finished`.
    FamilyContext ContextFor(RunFinishedSlot finished);
    // The run's end to `finished`, its output to the relays; the child
    // becomes the script process.
    void ConnectRun(ScriptProcess &child, RunFinishedSlot finished);
    void ConnectRelays(ScriptProcess &child);
    // Called from a completion slot: the signalling child is done.
    void ReleaseRun();

    // The one record `remoteService`, once per describing request (a
    // discovery, an install, a host-information answer): a removal runs
    // once per entry. Appended to, never shortened.
    QList<RemoteService *> remoteServiceList;
    QString outputDir;
    // The port given at construction; nothing reads it afterwards.
    QString callerPort;
    // Constructed empty; no command fills it.
    CHostPtrList hostList;
    // The child of the most recent script run, released once it has ended;
    // nothing reads it (every slot acts on the child that signalled it).
    QPointer<QProcess> scriptProcess;
    RemoteService remoteService;

    // Starts, queues and ends the script runs.
    ScriptRunner runner;
    // The command families, each in its file pair of the same name (listed
    // in commandsources.cmake), each bound to its completion slot. A family
    // made with others (the removal: the reboot and the stop) comes after
    // them; a new one goes last.
    //
    // "d Kestrid": OS discovery by quilm0.sh.
    Discovery discovery{ContextFor(&CScout::InstallQuilmScoutServiceFinished)};
    // "d InstallService": install and control a service by Varnholt.sh.
    Install install{ContextFor(&CScout::InstallScoutServiceFinished)};
    // The reboot run a removal asks for.
    Reboot reboot{ContextFor(&CScout::KestridRebootServerFinished)};
    // "i stop": the shutdown checks of a rebooted target, then the end.
    // Its checks are no runs: their child connects to the relays alone.
    Stop stop{ContextFor(nullptr), *this, [this] { CallerSocketInputArrived(); }};
    // "d RemoveService" and the "d GetHostInfo" exchange: one removal run
    // per described target, then the reboot when asked.
    Removal removal{ContextFor(&CScout::RemoveScoutServiceFinished), reboot, stop};
    // A line longer than the limit is being dropped up to its line end.
    bool discardingLongLine = false;
    // Where the receive loop reads each line; sized to the limit once.
    QByteArray lineBuffer;
};

// Ends the process with status 0 (processend.cpp), for EndProcess.
void EndAgentProcess();

// The second command-line argument: where the trace and the result files go.
QString OutputDirectory(const QStringList &arguments);
