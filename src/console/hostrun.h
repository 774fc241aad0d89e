// One host's install or removal in an agent of its own. The agent holds one
// target record for its life: every entry of its target list is that
// record, a removal runs once per entry, and the files of every earlier
// request stay with it. An agent that only ever hears of one host can
// neither send one host's removal or files to another, so each host's run
// gets a fresh agent: launched, given its line (and, for a removal, the
// host's description when it asks), then, after each request's final
// reply, another request of the same host or the stop, as its owner says.
#pragma once

#include "agentlink.h"
#include "replytable.h"

#include <QByteArray>
#include <QObject>
#include <QString>

class TraceFollower;

class HostRun : public QObject
{
    Q_OBJECT

public:
    // `line`: the request sent once the agent connects; `description`: the
    // answer to its question for the target (a removal's), empty for none.
    HostRun(const AgentLaunch &launch, const QByteArray &line, const QByteArray &description,
            QObject *parent = nullptr);
    ~HostRun() override;

    void Start();
    // Another request, once the one before had its final reply (with the
    // answer to the agent's question for the target, when it may ask).
    void Request(const QByteArray &next, const QByteArray &answer = QByteArray());
    // Ends the agent's runs: "i stop" now, then a kill if asked again.
    void Stop();
    void Kill();
    qint64 Pid() const { return link.Pid(); }
    // Follows the agent's own trace (-t): its new records as TraceLine,
    // each one before the reply that came after it.
    void FollowTrace();

signals:
    // A line went to the host's agent (the request, or the description).
    void Sent(const QByteArray &line);
    void ReplyArrived(const QByteArray &reply);
    // The request's final reply came: the owner sends the next or stops.
    void RequestDone();
    // The agent ended; `problem` says why the request did not finish (an
    // agent that never connected, or one that ended early), else empty.
    void Ended(const QString &problem);
    void TraceLine(const QByteArray &record);

private:
    void Connected();
    void Arrived(const QByteArray &reply);
    void AgentEnded(int exitCode, QProcess::ExitStatus status);
    void SendLine(const QByteArray &text);

    AgentLaunch launch;
    QByteArray line;
    QByteArray description;
    AgentLink link;
    ReplyTracker tracker;
    TraceFollower *follower = nullptr;
    bool finished = false;  // the request's final reply came
    bool stopping = false;
    bool ended = false;
};
