// Installing the suite's service on a remote host: the request's checks and
// description, the install run's environment, its start and its reply.
#include "install.h"

#include "Common/protocol.h"
#include "Common/ulktrace.h"
#include "scriptprocess.h"
#include "targetdescription.h"

namespace {

const char kTraceArgsCopied[] = "Done copying service arg vectors";
const char kTraceStartOfInstall[] = "Start of Varnholt";
const char kTraceSetEvs[] = "Set EVs";
const char kTraceServiceArgs[] = "forloop3, buf: %1";
const char kTraceCreateEvs[] = "Create Evs";
const char kTraceConnecting[] = "connecting slots";
const char kTraceConnected[] = "done connecting slots";
const char kTraceStarted[] = "d Kestrid 0: started Kestrid";
const char kTraceNotStarted[] = "d Kestrid 1 Unable to start Kestrid %1";
const char kTraceEndOfInstall[] = "End of Varnholt";
const char kTraceFinished[] = "Install Service finished with exit code %1 and exit status %2";

} // namespace

void Install::HandleInstallServiceCmd(const RequestView &request)
{
    static const DescribingRequest install = {Protocol::kInstallTooFewBlanks,
                                              Protocol::kInstallBadCount, nullptr,
                                              kTraceArgsCopied, true};
    if (DescribeTarget(request, install, context))
        Varnholt();
}

bool Install::Varnholt()
{
    ULK_TRACE(kTraceStartOfInstall);
    const RemoteService &target = context.remoteService;
    QStringList entries = LoginEntries(target);
    entries << QStringLiteral("TARVO_SERVICE_NAME=") + target.serviceName
            << QStringLiteral("TARVO_SERVICE_EXE=") + target.serviceExe
            << QStringLiteral("TARVO_NSERVICE_ARGS=") + QString::number(target.numServiceArgs)
            << QStringLiteral("TARVO_SERVICE_CONTROL=") + target.serviceControl
            << QStringLiteral("TARVO_DESTDIR=/tmp/tarvo")
            << QStringLiteral("TARVO_SKIPHOST=") + target.skipFlag;
    ULK_TRACE(kTraceSetEvs);
    const QString serviceArgs = QStringLiteral("TARVO_SVCARG=") + BlankTerminated(target.serviceArgs);
    ULK_TRACE(QString::fromLatin1(kTraceServiceArgs).arg(serviceArgs));
    entries << serviceArgs;
    ULK_TRACE(kTraceCreateEvs);
    entries << AddFilesEntry(target);

    ULK_TRACE(kTraceConnecting);
    ULK_TRACE(kTraceConnected);
    context.runs.Start(QString::fromLatin1(kControlScript), entries, [this] { Started(); }, [this] { NotStarted(); });
    ULK_TRACE(kTraceEndOfInstall);
    return true;
}

void Install::Started()
{
    ULK_TRACE(kTraceStarted);
}

void Install::NotStarted()
{
    ULK_TRACE(QString::fromLatin1(kTraceNotStarted).arg(kNeverRanExitCode));
    // The parent waits for an answer to every install request.
    context.reply.Send(QString::fromLatin1(Protocol::kInstallNotStarted).arg(kNeverRanExitCode));
}

void Install::InstallScoutServiceFinished(int exitCode, QProcess::ExitStatus procExitStatus)
{
    ULK_TRACE(QString::fromLatin1(kTraceFinished).arg(exitCode).arg(int(procExitStatus)));
    context.reply.Send(QString::fromLatin1(Protocol::kInstallFinished).arg(exitCode));
}
