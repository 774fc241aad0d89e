// The runs a session tracks: each reply shown, and the run it ends found
// by the status record that run wrote; the progress line on a terminal.
#include "session.h"

#include "commands.h"
#include "lineinput.h"
#include "statusrecords.h"
#include "tracefollower.h"

#include "Common/protocol.h"

#include <QTimer>


namespace {

// As received, without its line feed.
const QByteArray kStopped = QByteArrayView(Protocol::WithoutLineEnd(Protocol::kStopped)).toByteArray();

const char kReplyMark[] = "<- %1s  ";
const char kStrayMark[] = "<? %1s  ";


} // namespace

void Session::ReplyArrived(const QByteArray &reply)
{
    if (settings.followTrace)
        follower->CatchUp();
    const double elapsed = pending.sinceSent.elapsed() / 1000.0;
    ReplyTracker::Outcome outcome = ReplyTracker::Outcome::Unexpected;
    if (state == State::Waiting)
        outcome = tracker.Take(reply);
    else if (state == State::Stopping && reply == kStopped)
        outcome = ReplyTracker::Outcome::Final;
    // While the agent stops, the runs it ends still answer.
    Run *run = outcome != ReplyTracker::Outcome::Unexpected || state == State::Stopping ? Attribute(reply) : nullptr;
    const char *mark = outcome == ReplyTracker::Outcome::Unexpected && !run ? kStrayMark : kReplyMark;
    // An echoed line may be a mistyped one that holds a password.
    const qsizetype echo = EchoStart(reply);
    const QByteArray shown = echo < 0 ? reply : reply.left(echo) + ShownLine(reply.mid(echo));
    out.PrintHuman(QString::fromLatin1(mark).arg(elapsed, 0, 'f', 3).toUtf8() + shown + '\n');
    if (run) {
        run->seconds = elapsed;
        if (settings.json)
            out.PrintJson(RunJson(*run));
        else
            out.Print(RunDetail(*run).toUtf8());
    } else if (settings.json) {
        out.PrintJson(ReplyJson(shown, elapsed));
    }
    if (state != State::Waiting || outcome == ReplyTracker::Outcome::Unexpected)
        return;
    if (ReplyReportsFailure(reply))
        pending.failures << shown;
    if (outcome == ReplyTracker::Outcome::HostInfoWanted)
        AnswerHostInfoRequest();
    else if (outcome == ReplyTracker::Outcome::Final)
        CommandDone();
}

// Whose run a reply ends: the one its status record names, else (a run
// that wrote none, as one whose script could not start) the earliest of
// its kind still waiting.
Run *Session::Attribute(const QByteArray &reply)
{
    const QByteArray step = StepOfReply(reply);
    const int code = ReplyCode(reply);
    if (step.isEmpty() || code < 0)
        return nullptr;
    QList<QByteArray> logins;
    Run *earliest = nullptr;
    for (Run &run : pending.runs) {
        if (run.done || run.step != step)
            continue;
        logins << run.target.user + '@' + run.target.ProtocolAddress();
        if (!earliest)
            earliest = &run;
    }
    if (!earliest)
        return nullptr;
    Run *chosen = earliest;
    const std::optional<StatusRecord> record = records->Take(step, code, logins);
    if (record)
        for (Run &run : pending.runs)
            if (!run.done && run.step == step && run.target.user + '@' + run.target.ProtocolAddress() == record->login) {
                chosen = &run;
                break;
            }
    pending.Settle(chosen, reply, record, logins.size() == 1);
    return chosen;
}

// The progress line: on standard error, and only on a terminal.
void Session::Tick()
{
    if (!person)
        return;
    out.ShowProgress(pending.ProgressLine(state == State::Stopping));
}
