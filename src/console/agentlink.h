// The console's side of the agent's launch and link, as the suite's parent
// does it: listen on an ephemeral loopback port, launch the agent with the
// build's launch code, the output directory and that port, accept its one
// connection within a bounded time, then exchange lines. The agent runs in
// offline mode, so it connects to 127.0.0.1, and with the settings that
// make its scripts write status records.
#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QPair>
#include <QProcess>
#include <QString>

class QTcpServer;
class QTcpSocket;
class QTimer;

struct AgentLaunch {
    QString program;
    QString workingDir;
    QString outputDir;
    QString resultDir;  // where the discovery script puts its documents
    QString statusDir;  // where the scripts put their status records
    QString keysWord;   // the password field that stands for the agent user's keys
    QString sshConfig;  // empty: the scripts' own choice
    QList<QPair<QString, QString>> settings; // more of the scripts' settings (remote/README.md)
    int becomeFd = -1;  // the become password's channel (becomechannel.h), left open in the agent
    int connectTimeoutMs = 0;
};

class AgentLink : public QObject
{
    Q_OBJECT

public:
    explicit AgentLink(QObject *parent = nullptr);
    ~AgentLink() override;

    void Launch(const AgentLaunch &launch);
    void Send(const QByteArray &line);
    void Kill();
    qint64 Pid() const { return agent.processId(); }
    quint16 Port() const { return port; }

signals:
    void AgentConnected();
    // The agent could not be started or did not connect; the message says
    // why and shows what it printed.
    void ConnectFailed(const QString &message);
    // A connection that was not the agent's, closed; the wait goes on.
    void StrangerRefused(const QString &message);
    void ReplyArrived(const QByteArray &reply);
    // Output of the agent after it connected, a line at a time.
    void AgentOutput(const QByteArray &line);
    void AgentEnded(int exitCode, QProcess::ExitStatus status);

private:
    void AcceptConnection();
    void Accept(QTcpSocket *pending);
    void ReadReplies();
    void ReadAgentOutput();
    void TimedOut();
    void Finished(int exitCode, QProcess::ExitStatus status);
    void Fail(const QString &reason);

    QProcess agent;
    QTcpServer *server = nullptr;
    QTcpSocket *socket = nullptr;
    QTimer *connectTimer = nullptr;
    quint16 port = 0;
    QByteArray output;  // before the connection: kept for the failure message
    bool failed = false;
};
