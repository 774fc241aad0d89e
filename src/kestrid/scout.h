// The scout: the one object that does the agent's work. It reads command
// lines from the parent, dispatches them by prefix, runs the sibling scripts
// that do the remote work and answers with their exit codes.
//
// Each command family lives in one file that holds the whole of it (parse,
// environment, start, reply): discovery.cpp, install.cpp, removal.cpp (with
// the host-information request), reboot.cpp and stop.cpp. What they share:
// scout.cpp (receive loop, dispatch table, replies), targetdescription.cpp
// (filling the target record from a describing request), scoutruns.cpp
// (handing a family's run to the script runner, releasing it, the output
// relays) and processend.cpp (the one way out of the process).
#pragma once

#include "Common/procbase.h"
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

#include <functional>

class CScout : public CProcBase
{
    Q_OBJECT

public:
    CScout();
    // Ends the runs that are left; the process goes on (see EndProcess).
    ~CScout() override;
    // The agent's one way out (stop.cpp): ends every run, then the process
    // with status 0. The stop, a terminating signal and start-up (once the
    // event loop returns: the link has failed) all end here.
    void EndProcess();

    bool IsReady() override;
    void CallerSocketReady() override;
    // The receive loop over a source of command lines: the caller socket
    // (CallerSocketInputArrived), or the fuzzer's input.
    void ReadCommands(QIODevice &input);
    // The stop routine (stop.cpp): waits for a rebooted target's shutdown,
    // answers Protocol::kStopped and ends the process.
    void ClientExit(int exitCode, QProcess::ExitStatus exitStatus) override;
    // A terminating signal (stop.cpp): ends the script runs and the process.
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
    using CommandHandler = void (CScout::*)(const QString &line);
    struct Route
    {
        const char *prefix;
        CommandHandler handle;
    };
    static const Route kDCommandRoutes[];
    // One complete line, its line feed included.
    void Dispatch(const QString &line);
    // Answers a line longer than the limit, of which `start` is the first part.
    void RefuseLongLine(const QByteArray &start);
    void HandleICmd(const QString &line);
    void HandleDCmd(const QString &line);
    // Writes `text` to the trace and sends it as the reply. The trace line
    // names the caller's place, as ULK_TRACE there would.
    void TraceAndReply(const QString &text, const char *file = __builtin_FILE(),
                       int line = __builtin_LINE());

    // OS discovery (discovery.cpp).
    void HandleKestridCmd(const QString &line);
    void StartQuilm0(RemoteService &target);
    void DiscoveryStarted();
    void DiscoveryNotStarted();

    // Describing the target from a request's fields (targetdescription.cpp).
    struct DescribingRequest;
    // Fills the target record and appends it to the RemoteService list;
    // false (the refusal answered) when the line does not describe one.
    bool DescribeTarget(const QString &line, const DescribingRequest &request);

    // Install (install.cpp).
    void HandleInstallServiceCmd(const QString &line);
    bool Varnholt();
    void InstallStarted();
    void InstallNotStarted();

    // Removal and the host-information request (removal.cpp).
    void HandleRemoveServiceCmd(const QString &line);
    void HandleGetHostInfoCmd(const QString &line);
    void RequestHostInfo();
    void RemoveService();
    // The entries of a removal run; every run of one removal shares them.
    QStringList RemovalEntries() const;
    bool RemoveScoutService(const QStringList &entries);
    void RemovalNotStarted();

    // Reboot (reboot.cpp).
    void RebootLinuxHost(RemoteService *target, const QString &delay, const QString &message);
    // The reboot's texts, from "Start of RebootLinuxHost" to "End of
    // RebootLinuxHost", for a run that started or did not (answered then).
    void RebootStarted();
    void RebootNotStarted();

    // Stop (stop.cpp).
    // A reboot of `target` was started: the stop confirms its shutdown.
    void ConfirmShutdownAtStop(RemoteService *target);
    bool CheckRemoteShutdown(RemoteService *target);
    // Lets events flow, the parent's commands included, until `done`.
    void WaitServingParent(const std::function<bool()> &done);

    // Script runs (scoutruns.cpp).
    using RunFinishedSlot = void (CScout::*)(int, QProcess::ExitStatus);
    using RunStarted = void (CScout::*)();
    using RunNotStarted = void (CScout::*)();
    using RunOutcome = ScriptRunner::Outcome;
    // Starts a script run (as the newest script process), its end connected
    // to `finished` and its output to the relays: at once while a place is
    // free and none waits, else queued. Started or Failed: it started, or
    // did not, now, and the caller traces `started` or answers with
    // `notStarted` itself, in its own place among its texts. A queued run
    // calls `started` (may be null) or `notStarted` when it really starts or
    // fails to, so that its texts are the same as at once.
    RunOutcome StartScriptRun(const QString &program, const QStringList &entries,
                              RunFinishedSlot finished, RunStarted started, RunNotStarted notStarted);
    // Called from a completion slot: the signalling child is done.
    void ReleaseRun();

    // The one record `remoteService`, once per describing request (a
    // discovery, an install, a host-information answer): a removal runs
    // once per entry. Appended to, never shortened.
    QList<RemoteService *> remoteServiceList;
    QString outputDir;
    // The port given at construction; nothing reads it afterwards.
    QString callerPort;
    // The stop's: set through ConfirmShutdownAtStop, read by the stop.
    bool rebootRequested = false;
    bool shutdownActive = false;
    // The one record `remoteService`, once per removal that asked for a
    // reboot: the stop checks the first entry's shutdown.
    QList<RemoteService *> rebootList;
    bool timerExpired = false;
    ShutdownChecks shutdownChecks;
    // Constructed empty; no command fills it.
    CHostPtrList hostList;
    // The child of the most recent script run, released once it has ended;
    // nothing reads it (every slot acts on the child that signalled it).
    QPointer<QProcess> scriptProcess;
    RemoteService remoteService;
    // The removal's own.
    PendingReboot pendingReboot;

    // Starts, queues and ends the script runs.
    ScriptRunner runner;
    // A line longer than the limit is being dropped up to its line end.
    bool discardingLongLine = false;
    // Where the receive loop reads each line; sized to the limit once.
    QByteArray lineBuffer;
};

// Ends the process with status 0 (processend.cpp), for EndProcess.
void EndAgentProcess();

// What sets the two describing requests (the install request and the
// parent's host-information answer) apart: their texts, and whether a skip
// flag follows the service arguments.
struct CScout::DescribingRequest
{
    // Reply and trace text for fewer than seven blanks; %1 = the blanks.
    const char *tooFewBlanks;
    // Reply and trace text for a refused service-argument count; %1 = it.
    const char *badCount;
    // Traced once the target is filled; null for none.
    const char *tracedAfterTarget;
    // Traced once the service arguments are copied.
    const char *tracedAfterArgs;
    bool hasSkipFlag;
};
