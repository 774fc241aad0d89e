// Removing the suite's service: the removal request's reboot wish, the
// host-information exchange, one removal run per entry of the RemoteService
// list with its environment and reply, then the reboot if asked.
#include "removal.h"

#include "Common/protocol.h"
#include "Common/ulktrace.h"
#include "reboot.h"
#include "requestview.h"
#include "scriptprocess.h"
#include "stop.h"
#include "targetdescription.h"

namespace {

const char kRebootNow[] = "now";
constexpr char kControlVerbStop[] = "stop";

const char kTraceHostInfoBuilt[] = "installService built RemoteService";
const char kTraceHostInfoArgsCopied[] = "installService copied service arguments";
const char kTraceRemoving[] = "RemoveService is removing service %1 from %2\n";
const char kTraceListEmpty[] = "The RemoteService List is empty";
const char kTraceFinished[] = "Remove Service finished with exit code %1 and exit status %2";

// Seconds into whole minutes, rounded up; 0 (or no number) is "now".
QString rebootDelayText(const QString &seconds)
{
    const uint value = seconds.trimmed().toUInt();
    if (value == 0)
        return QString::fromLatin1(kRebootNow);
    return QString::number(value / 60 + (value % 60 ? 1 : 0));
}

// The reboot message follows the fourth blank, every blank counted.
constexpr int kBlanksBeforeMessage = 4;
// A host-information answer split at every single blank into two parts or
// fewer (fewer than two blanks) describes nothing.
constexpr int kBlanksOfADescription = 2;

} // namespace

void Removal::HandleRemoveServiceCmd(const RequestView &request)
{
    pendingReboot.rebootAfterRemove = request.Number(2) != 0;
    if (pendingReboot.rebootAfterRemove) {
        pendingReboot.rebootDelay = rebootDelayText(request.Field(3));
        pendingReboot.rebootMessage = request.AfterBlanks(kBlanksBeforeMessage);
    }
    if (context.remoteServiceList.isEmpty())
        RequestHostInfo();
    else
        RemoveService();
}

void Removal::RequestHostInfo()
{
    context.reply.Send(QString::fromLatin1(Protocol::kHostInfoRequest));
}

void Removal::HandleGetHostInfoCmd(const RequestView &request)
{
    static const DescribingRequest hostInfo = {Protocol::kHostInfoTooFewBlanks,
                                               Protocol::kHostInfoBadCount, kTraceHostInfoBuilt,
                                               kTraceHostInfoArgsCopied, false};
    if (request.BlankCount() < kBlanksOfADescription) {
        ULK_TRACE(QString::fromLatin1(kTraceRemoving).arg(context.remoteService.serviceName, context.remoteService.uncHost));
        context.reply.Send(QString::fromLatin1(Protocol::kNoDescription));
        return;
    }
    if (DescribeTarget(request, hostInfo, context))
        RemoveService();
}

void Removal::RemoveService()
{
    if (context.remoteServiceList.isEmpty()) {
        context.reply.Send(QString::fromLatin1(Protocol::kRemovalListEmpty));
        ULK_TRACE(kTraceListEmpty);
        return;
    }
    // Every entry is the one record, so every run has the same entries:
    // built once, they are shared by the runs however many wait.
    QStringList entries;
    for (RemoteService *target : qAsConst(context.remoteServiceList)) {
        ULK_TRACE(QString::fromLatin1(kTraceRemoving).arg(target->serviceName, target->uncHost));
        target->serviceControl = QString::fromLatin1(kControlVerbStop);
        if (entries.isEmpty())
            entries = RemovalEntries();
        RemoveScoutService(entries);
    }
    if (pendingReboot.rebootAfterRemove) {
        RemoteService *target = context.remoteServiceList.last();
        stop.ConfirmShutdownAtStop(target);
        reboot.RebootLinuxHost(target, pendingReboot.rebootDelay, pendingReboot.rebootMessage);
    }
}

QStringList Removal::RemovalEntries() const
{
    const RemoteService &target = context.remoteService;
    QStringList entries = LoginEntries(target);
    entries << QStringLiteral("TARVO_SERVICE_NAME=") + target.serviceName
            << QStringLiteral("TARVO_SERVICE_EXE=") + target.serviceExe
            << QStringLiteral("TARVO_DESTDIR=/tmp/tarvo")
            << QStringLiteral("TARVO_SERVICE_CONTROL=") + target.serviceControl
            << AddFilesEntry(target);
    return entries;
}

bool Removal::RemoveScoutService(const QStringList &entries)
{
    // At once while there is room and none waits; beyond the run limit the
    // run waits in the queue and starts from the event loop, so that the
    // parent's commands are answered meanwhile. A removal run has no start
    // text of its own.
    return context.runs.Start(QString::fromLatin1(kControlScript), entries, nullptr, [this] { NotStarted(); })
        != FamilyRuns::Outcome::Failed;
}

void Removal::NotStarted()
{
    context.reply.Send(QString::fromLatin1(Protocol::kRemovalNotStarted).arg(kNeverRanExitCode));
}

void Removal::RemoveScoutServiceFinished(int exitCode, QProcess::ExitStatus procExitStatus)
{
    ULK_TRACE(QString::fromLatin1(kTraceFinished).arg(exitCode).arg(int(procExitStatus)));
    context.reply.Send(QString::fromLatin1(Protocol::kRemovalFinished).arg(exitCode));
}
