// OS discovery of a remote host: the fields of "d Kestrid" into the target
// record, the environment of "./quilm0.sh", its start and its reply.
#include "discovery.h"

#include "Common/protocol.h"
#include "Common/ulktrace.h"
#include "requestview.h"
#include "scriptprocess.h"

namespace {

const char kTraceStarted[] = "d Quilm0 0 started Quilm0";
const char kTraceFinished[] = "Install Kestrid finished with exit code %1 and exit status %2";

} // namespace

void Discovery::HandleKestridCmd(const RequestView &request)
{
    RemoteService &target = context.remoteService;
    target.targetName = request.Field(2);
    target.outputLocation = context.outputDir;
    target.SetAddress(request.Field(3));
    target.userName = request.Field(4);
    target.password = request.FieldBeforeLineEnd(5);
    target.serviceExe = QString::fromLatin1(Protocol::kDiscoveredServiceExe);
    target.serviceName = QString::fromLatin1(Protocol::kDiscoveredServiceName);
    context.remoteServiceList.append(&target);
    StartQuilm0(target);
}

void Discovery::StartQuilm0(RemoteService &target)
{
    const QStringList entries = {
        QStringLiteral("TARVO_HOST=") + target.ipAddress,
        QStringLiteral("TARVO_USER=") + target.userName,
        QStringLiteral("TARVO_PWD=") + target.password,
        QStringLiteral("TARVO_CMD=/tmp/tarvo/bremmit_a 5 /tmp/tarvo"),
        QStringLiteral("TARVO_RM_CMD=rm -f"),
        QStringLiteral("TARVO_FILE1=bremmit_a"),
        QStringLiteral("TARVO_FILE2=/tmp/tarvo/bremmit_a"),
        QStringLiteral("TARVO_FILE3=/tmp/tarvo/sorrelin.xml"),
        QStringLiteral("TARVO_FILE4=") + target.ipAddress + QStringLiteral(".xml"),
    };
    context.runs.Start(QString::fromLatin1(kDiscoveryScript), entries, [this] { Started(); }, [this] { NotStarted(); });
}

void Discovery::Started()
{
    ULK_TRACE(kTraceStarted);
}

void Discovery::NotStarted()
{
    context.reply.TraceAndSend(QString::fromLatin1(Protocol::kDiscoveryNotStarted).arg(kNeverRanExitCode));
}

void Discovery::InstallQuilmScoutServiceFinished(int exitCode, QProcess::ExitStatus procExitStatus)
{
    ULK_TRACE(QString::fromLatin1(kTraceFinished).arg(exitCode).arg(int(procExitStatus)));
    context.reply.Send(QString::fromLatin1(Protocol::kDiscoveryFinished).arg(exitCode));
}
