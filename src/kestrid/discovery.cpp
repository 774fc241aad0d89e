// OS discovery of a remote host: "d Kestrid" fills the target record and
// runs "./quilm0.sh", which does the remote work; its exit code is the reply.
#include "scout.h"

#include "Common/protocol.h"
#include "Common/ulktrace.h"
#include "requestfields.h"
#include "scriptprocess.h"

namespace {

const char kTraceStarted[] = "d Quilm0 0 started Quilm0";
const char kTraceFinished[] = "Install Kestrid finished with exit code %1 and exit status %2";

} // namespace

void CScout::HandleKestridCmd(const QString &line)
{
    const RequestFields fields(line);
    remoteService.targetName = fields.text(2);
    remoteService.outputLocation = outputDir;
    remoteService.SetAddress(fields.text(3));
    remoteService.userName = fields.text(4);
    remoteService.password = fields.text(5).remove(QLatin1Char('\n'));
    remoteService.serviceExe = QString::fromLatin1(Protocol::kDiscoveredServiceExe);
    remoteService.serviceName = QString::fromLatin1(Protocol::kDiscoveredServiceName);
    remoteServiceList.append(&remoteService);
    StartQuilm0(remoteService);
}

void CScout::StartQuilm0(RemoteService &target)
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
    const RunOutcome outcome = StartScriptRun(QString::fromLatin1(kDiscoveryScript), entries,
                                              &CScout::InstallQuilmScoutServiceFinished,
                                              &CScout::DiscoveryStarted, &CScout::DiscoveryNotStarted);
    if (outcome == RunOutcome::Started)
        DiscoveryStarted();
    else if (outcome == RunOutcome::Failed)
        DiscoveryNotStarted();
}

void CScout::DiscoveryStarted()
{
    ULK_TRACE(kTraceStarted);
}

void CScout::DiscoveryNotStarted()
{
    TraceAndReply(QString::fromLatin1(Protocol::kDiscoveryNotStarted).arg(kNeverRanExitCode));
}

void CScout::InstallQuilmScoutServiceFinished(int exitCode, QProcess::ExitStatus procExitStatus)
{
    ULK_TRACE(QString::fromLatin1(kTraceFinished).arg(exitCode).arg(int(procExitStatus)));
    WriteToCaller(QString::fromLatin1(Protocol::kDiscoveryFinished).arg(exitCode));
    ReleaseRun();
}
