// Launch and link. Replies are lines ended by a line feed; the console
// hands them on without it. The agent's own output is kept until it
// connects (it then belongs in a failure message) and passed on after.
#include "agentlink.h"

#include "Common/buildsettings.h"
#include "Common/socketpeer.h"

#include <QProcessEnvironment>
#include <QTcpServer>
#include <QTcpSocket>
#include <QTimer>

#include <fcntl.h>
#include <unistd.h>

namespace {

const char kResultDirVariable[] = "KESTRID_RESULT_DIR";
const char kStatusDirVariable[] = "KESTRID_STATUS_DIR";
const char kKeysWordVariable[] = "KESTRID_KEYS_WORD";
const char kSshConfigVariable[] = "KESTRID_SSH_CONFIG";
const char kBecomeFdVariable[] = "KESTRID_BECOME_FD";
// Offline mode: the agent connects to 127.0.0.1, where the console listens,
// never to what "localhost" resolves to first (::1 on many machines, where
// another user could listen on the same port).
const char kOffline[] = "yes";
const char kNoListen[] = "cannot listen on a loopback port: %1";
const char kNotStarted[] = "cannot start the agent %1: %2";
const char kNoConnection[] = "the agent did not connect within %1 s; it was ended";
constexpr int kLastRepliesMs = 100;
const char kEndedEarly[] = "the agent ended before it connected (%1)";
const char kTheirOutput[] = "\nits output:\n%1";
const char kNoOutput[] = "\nit printed nothing";
const char kExitStatus[] = "exit status %1";
const char kSignal[] = "killed by signal %1";
const char kStranger[] = "refused a connection to port %1 from another user (%2); still waiting for the agent";
const char kUnknownUser[] = "owner unknown";
const char kClosedUnchecked[] = "a connection to port %1 closed before its owner could be checked; still waiting for the agent";
const char kUser[] = "uid %1";

QString endText(int exitCode, QProcess::ExitStatus status)
{
    return QString::fromLatin1(status == QProcess::CrashExit ? kSignal : kExitStatus).arg(exitCode);
}

} // namespace

AgentLink::AgentLink(QObject *parent)
    : QObject(parent), server(new QTcpServer(this)), connectTimer(new QTimer(this))
{
    connectTimer->setSingleShot(true);
    agent.setProcessChannelMode(QProcess::MergedChannels);
    connect(server, &QTcpServer::newConnection, this, &AgentLink::AcceptConnection);
    connect(connectTimer, &QTimer::timeout, this, &AgentLink::TimedOut);
    connect(&agent, &QProcess::readyReadStandardOutput, this, &AgentLink::ReadAgentOutput);
    connect(&agent, &QProcess::finished, this, &AgentLink::Finished);
}

AgentLink::~AgentLink()
{
    // Never leave the agent behind.
    if (agent.state() != QProcess::NotRunning) {
        agent.kill();
        agent.waitForFinished();
    }
}

void AgentLink::Launch(const AgentLaunch &launch)
{
    if (!server->listen(QHostAddress::LocalHost, 0)) {
        Fail(QString::fromLatin1(kNoListen).arg(server->errorString()));
        return;
    }
    port = server->serverPort();
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QString::fromLatin1(kResultDirVariable), launch.resultDir);
    environment.insert(QStringLiteral(KESTRID_OFFLINE_VARIABLE), QString::fromLatin1(kOffline));
    environment.insert(QString::fromLatin1(kStatusDirVariable), launch.statusDir);
    environment.insert(QString::fromLatin1(kKeysWordVariable), launch.keysWord);
    if (!launch.sshConfig.isEmpty())
        environment.insert(QString::fromLatin1(kSshConfigVariable), launch.sshConfig);
    for (const QPair<QString, QString> &setting : launch.settings)
        environment.insert(setting.first, setting.second);
    const int becomeFd = launch.becomeFd;
    if (becomeFd >= 0)
        environment.insert(QString::fromLatin1(kBecomeFdVariable), QString::number(becomeFd));
    agent.setProcessEnvironment(environment);
    agent.setWorkingDirectory(launch.workingDir);
    agent.setProgram(launch.program);
    // A process group of its own: the Ctrl-C typed at the console's terminal
    // is the console's to handle, not a signal that kills the agent too.
    // The become channel's end stays open across the exec, in the agent only.
    agent.setChildProcessModifier([becomeFd] {
        setpgid(0, 0);
        if (becomeFd >= 0)
            fcntl(becomeFd, F_SETFD, 0);
    });
    agent.setArguments({QStringLiteral(KESTRID_LAUNCH_CODE), launch.outputDir, QString::number(Port())});
    agent.start();
    if (!agent.waitForStarted()) {
        Fail(QString::fromLatin1(kNotStarted).arg(launch.program, agent.errorString()));
        return;
    }
    connectTimer->start(launch.connectTimeoutMs);
}

void AgentLink::Send(const QByteArray &line)
{
    if (!socket)
        return;
    socket->write(line + '\n');
    socket->flush();
}

void AgentLink::Kill()
{
    agent.kill();
}

void AgentLink::AcceptConnection()
{
    while (server->hasPendingConnections())
        Accept(server->nextPendingConnection());
}

void AgentLink::Accept(QTcpSocket *pending)
{
    if (socket || failed) {
        delete pending;
        return;
    }
    // The agent's end is its connecting socket, open from the start.
    const PeerOwner owner = FindPeerOwner(int(pending->socketDescriptor()));
    // Gone already (an agent that ended at once, or anyone): nobody to
    // refuse, nothing of it read.
    if (owner.outcome == PeerOwner::Outcome::NotLive) {
        delete pending;
        emit StrangerRefused(QString::fromLatin1(kClosedUnchecked).arg(port));
        return;
    }
    const bool owned = owner.outcome == PeerOwner::Outcome::Owned;
    if (!owned || owner.uid != geteuid()) {
        const QString who = owned ? QString::fromLatin1(kUser).arg(owner.uid) : QString::fromLatin1(kUnknownUser);
        delete pending;
        emit StrangerRefused(QString::fromLatin1(kStranger).arg(port).arg(who));
        return;
    }
    socket = pending;
    server->close(); // one agent, one connection
    connectTimer->stop();
    connect(socket, &QTcpSocket::readyRead, this, &AgentLink::ReadReplies);
    if (!output.isEmpty())
        ReadAgentOutput();
    emit AgentConnected();
}

void AgentLink::ReadReplies()
{
    while (socket && socket->canReadLine()) {
        QByteArray reply = socket->readLine();
        reply.chop(1);
        emit ReplyArrived(reply);
    }
}

void AgentLink::ReadAgentOutput()
{
    output += agent.readAllStandardOutput();
    if (!socket)
        return;
    qsizetype end = 0;
    while ((end = output.indexOf('\n')) >= 0) {
        emit AgentOutput(output.left(end));
        output.remove(0, end + 1);
    }
}

void AgentLink::TimedOut()
{
    const double seconds = connectTimer->interval() / 1000.0;
    failed = true;
    agent.kill();
    agent.waitForFinished();
    output += agent.readAllStandardOutput();
    Fail(QString::fromLatin1(kNoConnection).arg(seconds));
}

void AgentLink::Finished(int exitCode, QProcess::ExitStatus status)
{
    if (failed)
        return;
    if (!socket) {
        connectTimer->stop();
        output += agent.readAllStandardOutput();
        Fail(QString::fromLatin1(kEndedEarly).arg(endText(exitCode, status)));
        return;
    }
    // What the agent sent before it ended may still wait in the kernel.
    while (socket->waitForReadyRead(kLastRepliesMs)) {
    }
    ReadReplies();
    ReadAgentOutput();
    if (!output.isEmpty())
        emit AgentOutput(output);
    output.clear();
    emit AgentEnded(exitCode, status);
}

void AgentLink::Fail(const QString &reason)
{
    failed = true;
    QString message = reason;
    if (agent.processId() != 0 || !output.isEmpty())
        message += output.isEmpty() ? QString::fromLatin1(kNoOutput)
                                    : QString::fromLatin1(kTheirOutput).arg(QString::fromUtf8(output).trimmed());
    emit ConnectFailed(message);
}
