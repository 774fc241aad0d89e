// The hosts of an install or a removal, each in an agent of its own: at
// most --forks at a time, in batches of --serial; after a batch with more
// failed hosts than --max-fail allows, the rest are not started. Each
// host's replies are that host's, and its status record gives the reason.
// A removal's reboot is asked for only once the removal succeeded, in the
// same agent; after the agent's stop (its checks of the shutdown) the
// host's return is watched by its boot id, and until it is known the host
// still counts as running, so the next batch waits for it. The host agents
// kept for the session's next requests (hostpool.h) are these jobs' too.
#pragma once

#include "agentlink.h"
#include "inventory.h"
#include "options.h"

#include <QByteArray>
#include <QList>
#include <QObject>

class ConsoleOutput;
class HostPool;
class SshConfigFile;
class HostRun;
class PendingCommand;
class RebootWatch;
class StatusRecords;
struct Run;

class HostJobs : public QObject
{
    Q_OBJECT

public:
    // One host's part of an install or removal, in an agent of its own;
    // a removal's reboot asked for in the same agent once the removal
    // succeeded, then the host's return watched.
    struct Job {
        Target target;
        QByteArray line;
        QByteArray description;
        QByteArray keptLine;    // the request for a kept agent (a removal: the description itself)
        bool carriesFiles = false;
        QByteArray rebootLine;  // empty: no reboot asked
        QByteArray password;    // for the return's watch, kept while a reboot may follow
        HostRun *run = nullptr;
        RebootWatch *watch = nullptr;
        bool rebootSent = false;
        bool ended = false;
    };

    HostJobs(const ConsoleSettings &settings, PendingCommand &pending, ConsoleOutput &out, QObject *parent = nullptr);

    // The main agent's launch (each host agent's is a copy), the records
    // of the session's runs and the ssh configuration the agents are given.
    void SetAgent(const AgentLaunch &launch, StatusRecords *records, const SshConfigFile *sshConfig);
    // Starts `jobs`, the first `batch` of them at once.
    void Begin(const QList<Job> &jobs, int batch);
    bool IsEmpty() const { return jobs.isEmpty(); }
    void Clear() { jobs.clear(); }
    // Nothing more starts; the running agents and the kept ones stop.
    void StopHosts();
    // The agents that still run stop; false when none runs any more.
    bool StopRunning();
    void KillHosts();

signals:
    // A run of a host ended with its reply (before the next is taken).
    void RunSettled(const Run &run);
    void TraceLine(const QByteArray &record);
    // No host runs: every job done, or (stopping) every one ended.
    void AllDone();
    void AllStopped();
    // The last kept agent ended.
    void AllKeptEnded();

private:
    void Schedule();
    AgentLaunch HostLaunch(const Target &target, QString *refusal) const;
    void StartHost(int index);
    void HostReplyArrived(int index, const QByteArray &reply);
    void HostRequestDone(int index);
    void HostEnded(int index, const QString &problem);
    void WatchReturn(int index);
    void ReturnKnown(int index, bool back, const QString &why);
    Run *RunOf(int index, const QByteArray &step);
    void LeaveOutRest();

    const ConsoleSettings &settings;
    PendingCommand &pending;
    ConsoleOutput &out;
    AgentLaunch launch;
    StatusRecords *records = nullptr;
    const SshConfigFile *sshConfig = nullptr;
    HostPool *pool;
    QList<Job> jobs;
    bool stopping = false;
    int nextHost = 0;
    int batchEnd = 0;
};
