// The session's main agent, its life from launch to end: the launch
// settings made (sessionlaunch.h) and told when verbose, the agent
// launched and linked (agentlink.h: the port, the peer check), what it
// prints shown, the stop line sent, and its end kept; what that end says
// of the session (a crash, an end before its time, a status of its own)
// noted and given as the console's status. The commands and their replies
// are the session's; this object only carries their lines.
#pragma once

#include "agentlink.h"
#include "consoleoutput.h"
#include "options.h"

#include <QObject>
#include <QPair>
#include <QProcess>

#include <optional>

class Inventory;
class SshConfigFile;

class MainAgent : public QObject
{
    Q_OBJECT

public:
    MainAgent(const ConsoleSettings &settings, ConsoleOutput &out, QObject *parent = nullptr);

    // The launch settings, made once; each host run's agent takes a copy.
    const AgentLaunch &Prepare(const Inventory &inventory, const QByteArray &keysWord, SshConfigFile *sshConfig);
    void Launch();
    void Send(const QByteArray &line);
    // The stop line, shown and sent.
    void Stop();
    void Kill();
    qint64 Pid() const { return link.Pid(); }
    bool HasEnded() const { return end.has_value(); }
    // What the agent's end says of the session, noted: the console's status,
    // or none when it ended as asked (stopping) with status 0. waitingLine:
    // the command that still waited for its final reply, if one did.
    std::optional<int> EndStatus(bool stopping, const std::optional<QByteArray> &waitingLine);

signals:
    void Connected();
    // It could not be started or did not connect; already noted.
    void ConnectFailed();
    void ReplyArrived(const QByteArray &reply);
    void Ended();

private:
    const ConsoleSettings &settings;
    ConsoleOutput &out;
    AgentLink link;
    AgentLaunch launch;
    std::optional<QPair<int, QProcess::ExitStatus>> end;
};
