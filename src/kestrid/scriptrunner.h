// The script runner: starts the script runs of every command family, at
// most the run limit at a time. Runs beyond the limit wait in a first-in
// first-out queue and start from the event loop, one per turn, as earlier
// runs end, so that a burst never fails for lack of descriptors and never
// holds the parent's commands up. When the agent ends, the runner ends every
// run: SIGTERM to its process group, up to kEndGraceMs for it to end, then
// SIGKILL, and every child reaped.
#pragma once

#include <QList>
#include <QObject>
#include <QProcess>
#include <QStringList>
#include <QTimer>

#include <deque>
#include <functional>

class ScriptProcess;

// Traces what the child has written on `channel`, all of it (QProcess
// keeps whatever is not read); nothing for a null child.
void RelayOutput(ScriptProcess *child, QProcess::ProcessChannel channel);
// Traces what is left of the child's last output lines, unfinished ones.
void RelayUnfinishedLines(ScriptProcess &child);

// How long a run has after SIGTERM before it is killed.
inline constexpr int kEndGraceMs = 2000;
// Descriptors kept free of runs: the standard ones, the link, the trace,
// the signal pipe, the event loop's own, the stop's shutdown check (which
// does not queue) and some room.
inline constexpr int kReservedDescriptors = 64;
// What one running child holds open in the agent (its three pipes and its
// process descriptor), with room for the start, which opens more briefly.
inline constexpr int kDescriptorsPerRun = 6;
// Runs at a time however high the descriptor limit.
inline constexpr int kMaxConcurrentRuns = 256;
// Runs that may wait at a time: a run beyond them is not queued, and its
// family answers it as a run that did not start. A waiting run holds a few
// hundred bytes (the runs of one removal share their entries).
inline constexpr int kMaxWaitingRuns = 50000;

class ScriptRunner : public QObject
{
public:
    struct Run
    {
        QString program;
        // Taken when the run is asked for: the target record may change
        // before a queued run starts. Runs asked for with one list share it.
        // The agent's own environment is taken when the child starts
        // (nothing in the agent changes it).
        QStringList entries;
        // Connects the child's end and output to the run's handlers.
        std::function<void(ScriptProcess &)> connect;
        // Traces the family's start text once a queued run has started (a
        // run that starts at once is its caller's to trace); may be empty.
        std::function<void()> started;
        // Answers a run that could not start.
        std::function<void()> notStarted;
    };
    enum class Outcome { Started, Queued, Failed };

    // Raises the soft limit of open files to the hard limit and derives
    // the run limit from it.
    ScriptRunner();

    // Starts the run at once when a place is free and none waits, else
    // queues it: it then starts from the event loop, after those queued
    // before it. Failed: it did not start (nor queue: the agent ends, or
    // kMaxWaitingRuns wait already), and nothing was answered.
    Outcome Start(Run run);
    // Ends every run (see above) while events keep flowing, so that the
    // replies of the runs that end are still sent; queued runs are answered
    // as not started. Later runs are refused.
    void EndAll();
    bool Ending() const { return ending; }

    // Traces the run limit, once: after the start-up lines, which come
    // first in the trace, or (as a note) when a run first has to wait.
    void TraceRunLimit();
    // Traces the queue's notes (a run queued, or refused for a full queue)
    // and forgets them. Called once the command that asked for the runs has
    // been handled, so that the queue's lines never stand inside a family's
    // sequence of texts ("connecting slots" ... "End of Varnholt").
    void TraceNotes();

private:
    Outcome Enqueue(Run run);
    // Starts the child; false when it did not start.
    bool Launch(Run &run);
    void StartNextQueued();
    void Ended(ScriptProcess *child);
    // Lets events flow until no run is left or `ms` have passed.
    void WaitForRuns(int ms);

    int runLimit = 1;
    qulonglong descriptorLimit = 0;
    bool runLimitTraced = false;
    QStringList notes;
    bool ending = false;
    std::deque<Run> queue;
    QList<ScriptProcess *> running;
    QTimer pump;
};
