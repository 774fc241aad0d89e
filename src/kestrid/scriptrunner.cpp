// The script runner that every command family shares: starting a script run
// with its environment entries (at once, or from the queue), the relays that
// copy a child's output into the trace, and ending every run when the agent
// ends. It knows runs, not the scout: what a run's end and output reach is
// the run's `connect` (scoutruns.cpp).
#include "scriptrunner.h"

#include "Common/ulktrace.h"
#include "scriptprocess.h"

#include <QCoreApplication>
#include <QDeadlineTimer>

#include <csignal>
#include <sys/resource.h>

namespace {

// How long runs killed with SIGKILL may take to be reaped.
constexpr int kKillWaitMs = 5000;
// Open files asked for when the hard limit is unlimited.
constexpr rlim_t kUnlimitedDescriptorTarget = 1 << 20;

const char kTraceStdout[] = "Kestrid.sh stdout [%1]";
const char kTraceStderr[] = "Kestrid.sh stderr [%1]";
// A piece of a line longer than kOutputPieceBytes; the line goes on in the
// next trace line of the same channel.
const char kTraceStdoutContinues[] = "Kestrid.sh stdout [%1] (continues)";
const char kTraceStderrContinues[] = "Kestrid.sh stderr [%1] (continues)";
const char kTraceRunLimit[] = "Script runs at a time: %1 (open files limit %2)";
const char kTraceQueued[] = "Run of %1 queued, %2 waiting";
const char kTraceQueuedStarted[] = "Queued run of %1 started, %2 waiting";
const char kTraceQueuedDropped[] = "Queued run of %1 not started: the agent ends";
const char kTraceQueueFull[] = "Run of %1 not started: %2 runs wait already";
const char kTraceEnding[] = "Ending run of %1 (pid %2): SIGTERM to its process group";
const char kTraceKilling[] = "Run of %1 (pid %2) still running: SIGKILL to its process group";

// The soft limit raised to the hard one; answers the soft limit now in
// force and hands the one the agent was started with to its children.
rlim_t raiseDescriptorLimit()
{
    struct rlimit limit;
    if (getrlimit(RLIMIT_NOFILE, &limit) != 0)
        return 1024;
    SetChildDescriptorLimit(limit.rlim_cur);
    const rlim_t wanted = limit.rlim_max == RLIM_INFINITY ? kUnlimitedDescriptorTarget : limit.rlim_max;
    if (limit.rlim_cur < wanted) {
        struct rlimit raised = limit;
        raised.rlim_cur = wanted;
        if (setrlimit(RLIMIT_NOFILE, &raised) == 0)
            return wanted;
    }
    return limit.rlim_cur;
}

void relay(const QList<OutputPiece> &pieces, const char *format, const char *continuedFormat)
{
    for (const OutputPiece &piece : pieces)
        ULK_TRACE(QString::fromLatin1(piece.continues ? continuedFormat : format)
                      .arg(QString::fromUtf8(piece.text)));
}

} // namespace

void RelayOutput(ScriptProcess *child, QProcess::ProcessChannel channel)
{
    if (!child)
        return;
    child->setReadChannel(channel);
    const QByteArray output = child->readAll();
    if (channel == QProcess::StandardOutput)
        relay(child->standardOutput.Add(output), kTraceStdout, kTraceStdoutContinues);
    else
        relay(child->standardError.Add(output), kTraceStderr, kTraceStderrContinues);
}

void RelayUnfinishedLines(ScriptProcess &child)
{
    relay(child.standardOutput.Finish(), kTraceStdout, kTraceStdoutContinues);
    relay(child.standardError.Finish(), kTraceStderr, kTraceStderrContinues);
}

ScriptRunner::ScriptRunner()
{
    const rlim_t descriptors = raiseDescriptorLimit();
    const rlim_t forRuns = descriptors > rlim_t(kReservedDescriptors) ? descriptors - kReservedDescriptors : 0;
    runLimit = int(qBound<rlim_t>(1, forRuns / kDescriptorsPerRun, kMaxConcurrentRuns));
    descriptorLimit = qulonglong(descriptors);
    pump.setInterval(0);
    connect(&pump, &QTimer::timeout, this, &ScriptRunner::StartNextQueued);
}

ScriptRunner::Outcome ScriptRunner::Start(Run run)
{
    if (ending)
        return Outcome::Failed;
    if (!queue.empty() || running.size() >= runLimit)
        return Enqueue(std::move(run));
    return Launch(run) ? Outcome::Started : Outcome::Failed;
}

void ScriptRunner::TraceRunLimit()
{
    if (runLimitTraced)
        return;
    runLimitTraced = true;
    ULK_TRACE(QString::fromLatin1(kTraceRunLimit).arg(runLimit).arg(descriptorLimit));
}

void ScriptRunner::TraceNotes()
{
    for (const QString &note : qAsConst(notes))
        ULK_TRACE(note);
    notes.clear();
}

ScriptRunner::Outcome ScriptRunner::Enqueue(Run run)
{
    if (ending)
        return Outcome::Failed;
    if (!runLimitTraced) {
        runLimitTraced = true;
        notes << QString::fromLatin1(kTraceRunLimit).arg(runLimit).arg(descriptorLimit);
    }
    if (queue.size() >= std::size_t(kMaxWaitingRuns)) {
        notes << QString::fromLatin1(kTraceQueueFull).arg(run.program).arg(queue.size());
        return Outcome::Failed;
    }
    notes << QString::fromLatin1(kTraceQueued).arg(run.program).arg(queue.size() + 1);
    queue.push_back(std::move(run));
    pump.start();
    return Outcome::Queued;
}

void ScriptRunner::StartNextQueued()
{
    if (ending || queue.empty() || running.size() >= runLimit) {
        pump.stop();
        return;
    }
    Run run = std::move(queue.front());
    queue.pop_front();
    if (!Launch(run)) {
        run.notStarted();
        return;
    }
    ULK_TRACE(QString::fromLatin1(kTraceQueuedStarted).arg(run.program).arg(queue.size()));
    if (run.started)
        run.started();
}

bool ScriptRunner::Launch(Run &run)
{
    auto *child = new ScriptProcess;
    // Before the run's own handlers: its last lines precede its end.
    connect(child, &QProcess::finished, this, [child] { RelayUnfinishedLines(*child); });
    run.connect(*child);
    connect(child, &QProcess::finished, this, [this, child] { Ended(child); });
    if (!child->StartScript(run.program, run.entries)) {
        delete child;
        return false;
    }
    running.append(child);
    return true;
}

void ScriptRunner::Ended(ScriptProcess *child)
{
    running.removeOne(child);
    if (!queue.empty() && !ending)
        pump.start();
}

void ScriptRunner::WaitForRuns(int ms)
{
    const QDeadlineTimer deadline(ms);
    QTimer wake;
    wake.setSingleShot(true);
    while (!running.isEmpty() && !deadline.hasExpired()) {
        wake.start(int(qMax<qint64>(1, deadline.remainingTime())));
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
    }
}

void ScriptRunner::EndAll()
{
    if (ending)
        return;
    ending = true;
    pump.stop();
    while (!queue.empty()) {
        Run run = std::move(queue.front());
        queue.pop_front();
        ULK_TRACE(QString::fromLatin1(kTraceQueuedDropped).arg(run.program));
        run.notStarted();
    }
    for (ScriptProcess *child : qAsConst(running)) {
        ULK_TRACE(QString::fromLatin1(kTraceEnding).arg(child->program()).arg(child->processId()));
        child->SignalGroup(SIGTERM);
    }
    WaitForRuns(kEndGraceMs);
    for (ScriptProcess *child : qAsConst(running)) {
        ULK_TRACE(QString::fromLatin1(kTraceKilling).arg(child->program()).arg(child->processId()));
        child->SignalGroup(SIGKILL);
    }
    WaitForRuns(kKillWaitMs);
}
