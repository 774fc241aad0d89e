// What Ctrl-C does, by the state of the session: drops the line being
// typed, says what still runs, stops the agent, or kills it.
#include "session.h"

#include "lineinput.h"

namespace {

const char kInterrupted[] = "interrupted: sent \"i stop\"; waiting for the agent to end (Ctrl-C again kills it)";
const char kStillRunning[] = "still running: %1 (%2 s); Ctrl-C again within %3 s ends the agent and its runs";
const char kKilled[] = "killed the agent (pid %1)";
const char kTerminated[] = "ended by signal %1: sent \"i stop\"; waiting for the agent to end (the signal again kills it)";

constexpr int kSecondInterruptMs = 3000;

} // namespace

void Session::Interrupted()
{
    switch (state) {
    case State::Asking:
        if (interactive) {
            input->DropLine();
            return;
        }
        break;
    case State::Starting:
        interrupted = true;
        link.Kill();
        return;
    case State::Stopping:
        killed = true;
        link.Kill();
        hosts->Kill();
        out.Note(QString::fromLatin1(kKilled).arg(link.Pid()));
        return;
    case State::Waiting:
        // A person's first Ctrl-C only says what runs; a second one soon
        // after ends the agent and its runs.
        if (person && !(sinceInterrupt.isValid() && sinceInterrupt.elapsed() < kSecondInterruptMs)) {
            sinceInterrupt.start();
            out.Note(QString::fromLatin1(kStillRunning)
                     .arg(pending.StillRunning(), QString::number(pending.sinceSent.elapsed() / 1000.0, 'f', 1))
                     .arg(kSecondInterruptMs / 1000));
            return;
        }
        break;
    case State::Ended:
        return;
    }
    interrupted = true;
    out.Note(QString::fromLatin1(kInterrupted));
    StopAgent();
}

// SIGTERM or SIGHUP: the end a script's Ctrl-C gives, whoever watches: the
// agents stopped, the private directory removed; a second one kills them.
void Session::Terminated(int signal)
{
    interruptStatus = kSignalBase + signal;
    switch (state) {
    case State::Ended:
        return;
    case State::Starting:
        interrupted = true;
        link.Kill();
        return;
    case State::Stopping:
        Interrupted();
        return;
    case State::Asking:
    case State::Waiting:
        break;
    }
    interrupted = true;
    out.Note(QString::fromLatin1(kTerminated).arg(signal));
    StopAgent();
}
