// The session's main agent (mainagent.h).
#include "mainagent.h"

#include "Common/protocol.h"

#include "exitstatus.h"
#include "scriptsettings.h"
#include "sessionlaunch.h"

namespace {

const char kAgentMark[] = "agent: ";
const char kSentMark[] = "-> ";
const char kConnected[] = "agent connected (pid %1, port %2); output directory %3";

// As sent, without its line feed.
const QByteArray kStopLine = QByteArrayView(Protocol::WithoutLineEnd(Protocol::kStop)).toByteArray();

const char kCrashed[] = "the agent crashed (killed by signal %1)";
const char kEndedWith[] = "the agent ended with status %1";
const char kEndedEarly[] = "the agent ended (status %1) while \"%2\" waited for its final reply";
const char kEndedUnasked[] = "the agent ended (status %1) without being asked to stop";

} // namespace

MainAgent::MainAgent(const ConsoleSettings &settings, ConsoleOutput &out, QObject *parent)
    : QObject(parent), settings(settings), out(out)
{
    connect(&link, &AgentLink::AgentConnected, this, [this] {
        this->out.Note(QString::fromLatin1(kConnected).arg(link.Pid()).arg(link.Port()).arg(this->settings.outputDir));
        emit Connected();
    });
    connect(&link, &AgentLink::ConnectFailed, this, [this](const QString &message) {
        this->out.Note(message);
        emit ConnectFailed();
    });
    connect(&link, &AgentLink::StrangerRefused, this, [this](const QString &text) { this->out.Note(text); });
    connect(&link, &AgentLink::ReplyArrived, this, &MainAgent::ReplyArrived);
    connect(&link, &AgentLink::AgentOutput, this,
            [this](const QByteArray &line) { this->out.PrintError(kAgentMark + line + '\n'); });
    connect(&link, &AgentLink::AgentEnded, this, [this](int exitCode, QProcess::ExitStatus status) {
        end = qMakePair(exitCode, status);
        emit Ended();
    });
}

const AgentLaunch &MainAgent::Prepare(const Inventory &inventory, const QByteArray &keysWord, SshConfigFile *sshConfig)
{
    launch = SessionLaunch(settings, inventory, keysWord, sshConfig);
    if (settings.verbosity > 0)
        for (const QString &line : DescribeScriptSettings(launch.settings, launch.sshConfig))
            out.Note(line);
    return launch;
}

void MainAgent::Launch()
{
    link.Launch(launch);
}

void MainAgent::Send(const QByteArray &line)
{
    link.Send(line);
}

void MainAgent::Stop()
{
    out.PrintHuman(QByteArray(kSentMark) + kStopLine + '\n');
    link.Send(kStopLine);
}

void MainAgent::Kill()
{
    link.Kill();
}

std::optional<int> MainAgent::EndStatus(bool stopping, const std::optional<QByteArray> &waitingLine)
{
    const int exitCode = end->first;
    if (end->second == QProcess::CrashExit) {
        out.Note(QString::fromLatin1(kCrashed).arg(exitCode));
        return kSignalBase + exitCode;
    }
    if (waitingLine) {
        out.Note(QString::fromLatin1(kEndedEarly).arg(exitCode).arg(QString::fromUtf8(*waitingLine)));
        return exitCode != 0 ? exitCode : kFailedStatus;
    }
    if (!stopping) {
        out.Note(QString::fromLatin1(kEndedUnasked).arg(exitCode));
        return exitCode != 0 ? exitCode : kFailedStatus;
    }
    if (exitCode != 0) {
        out.Note(QString::fromLatin1(kEndedWith).arg(exitCode));
        return exitCode;
    }
    return std::nullopt;
}
