// The scout: the one object that does the agent's work. It reads command
// lines from the parent, dispatches them by prefix, runs the sibling scripts
// that do the remote work and answers with their exit codes.
#pragma once

#include "Common/procbase.h"
#include "hostlist.h"
#include "remoteservice.h"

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
    // Ends the process with status 0.
    ~CScout() override;

    bool IsReady() override;
    void CallerSocketReady() override;
    // The stop routine: waits for a rebooted target's shutdown, answers
    // "i stop 0" and ends the process.
    void ClientExit(int exitCode, QProcess::ExitStatus exitStatus) override;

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
    // Dispatch (scout.cpp).
    void HandleICmd(const QString &line);
    void HandleDCmd(const QString &line);

    // OS discovery (discovery.cpp).
    void HandleKestridCmd(const QString &line);
    void StartQuilm0(RemoteService &target);

    // Service requests (servicerequests.cpp).
    void HandleInstallServiceCmd(const QString &line);
    void HandleRemoveServiceCmd(const QString &line);
    void HandleGetHostInfoCmd(QString line);
    void RequestHostInfo();
    void RemoveService();

    // Control-script runs (scriptruns.cpp).
    bool Varnholt();
    bool RemoveScoutService();
    using RunFinishedSlot = void (CScout::*)(int, QProcess::ExitStatus);
    // Starts a script as the newest script process, its end connected to
    // `finished` and its output to the relays. False when it did not start.
    bool StartScriptRun(const QString &program, const QStringList &entries,
                        RunFinishedSlot finished);
    // Called from a completion slot: the signalling child is done.
    void ReleaseRun();

    // Reboot and stop (rebootstop.cpp).
    void RebootLinuxHost(RemoteService *target, const QString &delay, const QString &message);
    bool CheckRemoteShutdown(RemoteService *target);
    // Lets events flow, the parent's commands included, until `done`.
    void WaitServingParent(const std::function<bool()> &done);

    QList<RemoteService *> remoteServiceList;
    QString outputDir;
    QString callerPort;
    QString currentLine;
    bool rebootRequested = false;
    bool shutdownActive = false;
    QList<RemoteService *> rebootList;
    bool timerExpired = false;
    CHostPtrList hostList;
    // The child of the most recent script run; released once it has ended.
    QPointer<QProcess> scriptProcess;
    RemoteService remoteService;
    bool rebootAfterRemove = false;
    QString rebootDelay;
    QString rebootMessage;
};
