// Rebooting a Linux target after a removal that asked for it: runs
// "./Varnholt.sh" with the reboot arguments; the script's exit code is the
// reply. The stop routine (stop.cpp) later waits for the shutdown.
#include "scout.h"

#include "Common/protocol.h"
#include "Common/ulktrace.h"
#include "scriptprocess.h"

namespace {

const char kTraceNoTarget[] = "RebootLinuxHost: The RemoteService structure is empty";
const char kTraceStartOfReboot[] = "Start of RebootLinuxHost";
const char kTraceRebootEvs[] = "RebootLinuxHost Set EVs";
const char kTraceStarted[] = "d RemoveService 0 started Varnholt.sh";
const char kTraceEndOfReboot[] = "End of RebootLinuxHost";
const char kTraceFinished[] = "RebootServerFinished exit code %1, exit status %2";

} // namespace

void CScout::RebootLinuxHost(RemoteService *target, const QString &delay, const QString &message)
{
    if (!target) {
        ULK_TRACE(kTraceNoTarget);
        return;
    }
    QStringList entries = {QStringLiteral("TARVO_REBOOTARGS= -r +%1 %2 ").arg(delay, message)};
    entries << LoginEntries(*target) << QStringLiteral("TARVO_SERVICE_CONTROL=reboot");
    // Its texts stand together where the run really starts: at once while
    // there is room, or, behind removal runs beyond the run limit, when its
    // turn comes (the runner calls back then).
    const RunOutcome outcome = StartScriptRun(QString::fromLatin1(kControlScript), entries,
                                              &CScout::KestridRebootServerFinished,
                                              &CScout::RebootStarted, &CScout::RebootNotStarted);
    if (outcome == RunOutcome::Started)
        RebootStarted();
    else if (outcome == RunOutcome::Failed)
        RebootNotStarted();
}

void CScout::RebootStarted()
{
    ULK_TRACE(kTraceStartOfReboot);
    ULK_TRACE(kTraceRebootEvs);
    ULK_TRACE(kTraceStarted);
    ULK_TRACE(kTraceEndOfReboot);
}

void CScout::RebootNotStarted()
{
    ULK_TRACE(kTraceStartOfReboot);
    ULK_TRACE(kTraceRebootEvs);
    TraceAndReply(QString::fromLatin1(Protocol::kRemovalNotStarted).arg(kNeverRanExitCode));
    ULK_TRACE(kTraceEndOfReboot);
}

void CScout::KestridRebootServerFinished(int exitCode, QProcess::ExitStatus procExitStatus)
{
    ULK_TRACE(QString::fromLatin1(kTraceFinished).arg(exitCode).arg(int(procExitStatus)));
    WriteToCaller(QString::fromLatin1(Protocol::kRebootFinished).arg(exitCode));
    ReleaseRun();
}
