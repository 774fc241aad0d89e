// One host's run in an agent of its own: launch, the request, the answer
// to the agent's question for the target, the requests after it, the stop.
#include "hostrun.h"

#include "tracefollower.h"

#include "Common/protocol.h"

namespace {

// As sent and received, without their line feeds.
const QByteArray kStopLine = QByteArrayView(Protocol::WithoutLineEnd(Protocol::kStop)).toByteArray();
const QByteArray kStopped = QByteArrayView(Protocol::WithoutLineEnd(Protocol::kStopped)).toByteArray();

const char kCrashed[] = "the host's agent crashed (killed by signal %1)";
const char kEndedEarly[] = "the host's agent ended (status %1) before its final reply";

} // namespace

HostRun::HostRun(const AgentLaunch &launch, const QByteArray &line, const QByteArray &description, QObject *parent)
    : QObject(parent), launch(launch), line(line), description(description)
{
    connect(&link, &AgentLink::AgentConnected, this, &HostRun::Connected);
    connect(&link, &AgentLink::ConnectFailed, this, [this](const QString &message) {
        ended = true;
        emit Ended(message);
    });
    connect(&link, &AgentLink::ReplyArrived, this, &HostRun::Arrived);
    connect(&link, &AgentLink::AgentEnded, this, &HostRun::AgentEnded);
}

HostRun::~HostRun()
{
    line.fill('\0');
    description.fill('\0');
}

void HostRun::Start()
{
    link.Launch(launch);
}

void HostRun::Request(const QByteArray &next, const QByteArray &answer)
{
    finished = false;
    description.fill('\0');
    description = answer;
    SendLine(next);
}

void HostRun::Stop()
{
    if (!stopping && !ended) {
        stopping = true;
        link.Send(kStopLine);
    }
}

void HostRun::Kill()
{
    link.Kill();
}

void HostRun::Connected()
{
    if (stopping) {
        link.Send(kStopLine);
        return;
    }
    SendLine(line);
    line.fill('\0'); // kept no longer than it takes to send
}

void HostRun::SendLine(const QByteArray &text)
{
    emit Sent(text);
    tracker.Sent(text);
    link.Send(text);
}

void HostRun::FollowTrace()
{
    follower = new TraceFollower(launch.outputDir + QLatin1Char('/') + QLatin1String(Protocol::kTraceFileName), this);
    connect(follower, &TraceFollower::LineWritten, this, &HostRun::TraceLine);
    follower->Start();
}

void HostRun::Arrived(const QByteArray &reply)
{
    if (follower)
        follower->CatchUp();
    if (reply == kStopped)
        return;
    const ReplyTracker::Outcome outcome = tracker.Take(reply);
    emit ReplyArrived(reply);
    if (outcome == ReplyTracker::Outcome::HostInfoWanted) {
        emit Sent(description);
        link.Send(description);
        description.fill('\0');
        tracker.DescriptionSent();
    } else if (outcome == ReplyTracker::Outcome::Final) {
        finished = true;
        emit RequestDone();
    }
}

void HostRun::AgentEnded(int exitCode, QProcess::ExitStatus status)
{
    if (follower)
        follower->CatchUp();
    ended = true;
    if (finished)
        emit Ended(QString());
    else if (status == QProcess::CrashExit)
        emit Ended(QString::fromLatin1(kCrashed).arg(exitCode));
    else
        emit Ended(QString::fromLatin1(kEndedEarly).arg(exitCode));
}
