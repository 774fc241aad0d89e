// The stop routine ("i stop"): when a removal rebooted a target it
// checks up to kConfirmationCycles + 1 times, a second apart, whether the
// target's shutdown is under way, then answers Protocol::kStopped and ends the
// process. Each check may take up to kCheckLimitMs, so when every check
// hangs the stop takes up to 11 x 10 s + 10 x 1 s, about two minutes; a
// check that answers at once makes it about ten seconds at most. The waits
// keep events flowing, so child output, completion slots and the parent's
// commands are still handled while the agent waits. The check does not wait
// in the runs' queue: the runner keeps descriptors free for it.
//
// After the answer the scout releases the link and ends the process
// (CScout::ClientExit).
#include "stop.h"

#include "Common/protocol.h"
#include "Common/ulktrace.h"
#include "scriptprocess.h"

#include <QCoreApplication>
#include <QScopeGuard>
#include <QTimer>

#include <csignal>

namespace {

constexpr int kConfirmationCycles = 10;
constexpr int kCycleMs = 1000;
// The longest one check may run before it is ended; it bounds the stop.
constexpr int kCheckLimitMs = 10000;
constexpr int kShutdownInProgress = 77;

const char kTraceNoTarget[] = "RebootLinuxHost: The RemoteService structure is empty";
const char kTraceChecking[] = "Checking remote host %1 for active shutdown";
const char kTraceCheckNotStarted[] = "Unable to start Varnholt.sh %1";
const char kTraceClientExit[] = "TARVOScout::ClientExit()";
const char kTraceConfirmed[] = "Shutdown of %1 confirmed";
const char kTraceUnconfirmed[] = "Unconfirmed shutdown of %1. The remote target may not be rebooted";
const char kTraceWaiting[] = "Waiting for %1 shutdown confirmation, %2 sec left";

void endCheck(ScriptProcess &check)
{
    check.SignalGroup(SIGKILL);
    check.waitForFinished(-1);
}

} // namespace

void ShutdownChecks::EndAll()
{
    for (ScriptProcess *check : qAsConst(waitedFor))
        endCheck(*check);
}

void Stop::ConfirmShutdownAtStop(RemoteService *target)
{
    rebootRequested = true;
    shutdownActive = false;
    rebootList.append(target);
}

void Stop::WaitServingParent(const std::function<bool()> &done)
{
    while (!done()) {
        QCoreApplication::processEvents(QEventLoop::WaitForMoreEvents);
        // The socket still buffers new data while the handler that waits
        // here runs inside its readyRead, but does not signal it again: read
        // the lines that came in meanwhile.
        readParent();
    }
}

bool Stop::CheckRemoteShutdown(RemoteService *target)
{
    const QByteArray path = qgetenv("PATH");
    if (!target) {
        ULK_TRACE(kTraceNoTarget);
        return false;
    }
    if (!rebootRequested)
        return false;
    ULK_TRACE(QString::fromLatin1(kTraceChecking).arg(target->uncHost));

    QStringList entries = LoginEntries(*target);
    entries << QStringLiteral("TARVO_SERVICE_EXE=/sbin/shutdown")
            << QStringLiteral("TARVO_SERVICE_CONTROL=checkservice")
            << QStringLiteral("PATH=") + QString::fromUtf8(path);
    // The check's child is its own: the runs' completion slots never see it.
    ScriptProcess check;
    shutdownChecks.Add(check);
    const auto forget = qScopeGuard([this, &check] { shutdownChecks.Remove(check); });
    context.runs.ConnectRelays(check);
    if (!check.StartScript(QString::fromLatin1(kControlScript), entries)) {
        ULK_TRACE(QString::fromLatin1(kTraceCheckNotStarted).arg(int(check.exitStatus())));
        return false;
    }

    // A check that hangs does not hold the stop routine: after its limit
    // it is ended and the cycle does not confirm.
    QTimer limit;
    limit.setSingleShot(true);
    limit.start(kCheckLimitMs);
    WaitServingParent([&] { return check.state() == QProcess::NotRunning || !limit.isActive(); });
    if (check.state() != QProcess::NotRunning) {
        endCheck(check);
        return false;
    }
    RelayUnfinishedLines(check);
    if (check.exitStatus() != QProcess::NormalExit)
        return false;
    shutdownActive = check.exitCode() == kShutdownInProgress;
    return rebootRequested && shutdownActive;
}

// Up to kConfirmationCycles + 1 checks of kCheckLimitMs each and the pauses
// between them: about two minutes when every check hangs.
void Stop::ClientExit()
{
    ULK_TRACE(kTraceClientExit);
    if (!rebootList.isEmpty()) {
        RemoteService *target = rebootList.first();
        for (int countdown = kConfirmationCycles;; --countdown) {
            const bool confirmed = CheckRemoteShutdown(target);
            if (confirmed || countdown == 0) {
                const char *verdict = countdown != 0 ? kTraceConfirmed : kTraceUnconfirmed;
                ULK_TRACE(QString::fromLatin1(verdict).arg(target->uncHost));
                break;
            }
            ULK_TRACE(QString::fromLatin1(kTraceWaiting).arg(target->uncHost).arg(countdown));
            timerExpired = false;
            QTimer::singleShot(kCycleMs, &scout, SLOT(TimeExpired()));
            WaitServingParent([this] { return timerExpired; });
        }
    }

    shutdownChecks.EndAll();
    context.runs.Runner().EndAll();
    __UlkDbgTraceClose();
    context.reply.Send(QString::fromLatin1(Protocol::kStopped));
}
