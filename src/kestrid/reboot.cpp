// The reboot run after a removal: its environment, its start with its
// sequence of texts, and its reply.
#include "reboot.h"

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

void Reboot::RebootLinuxHost(RemoteService *target, const QString &delay, const QString &message)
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
    context.runs.Start(QString::fromLatin1(kControlScript), entries, [this] { Started(); }, [this] { NotStarted(); });
}

void Reboot::Started()
{
    ULK_TRACE(kTraceStartOfReboot);
    ULK_TRACE(kTraceRebootEvs);
    ULK_TRACE(kTraceStarted);
    ULK_TRACE(kTraceEndOfReboot);
}

void Reboot::NotStarted()
{
    ULK_TRACE(kTraceStartOfReboot);
    ULK_TRACE(kTraceRebootEvs);
    context.reply.TraceAndSend(QString::fromLatin1(Protocol::kRemovalNotStarted).arg(kNeverRanExitCode));
    ULK_TRACE(kTraceEndOfReboot);
}

void Reboot::KestridRebootServerFinished(int exitCode, QProcess::ExitStatus procExitStatus)
{
    ULK_TRACE(QString::fromLatin1(kTraceFinished).arg(exitCode).arg(int(procExitStatus)));
    context.reply.Send(QString::fromLatin1(Protocol::kRebootFinished).arg(exitCode));
}
