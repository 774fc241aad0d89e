// Installing the suite's service on a remote host: "d InstallService"
// describes the target and runs "./Varnholt.sh" with the service's
// parameters; the script's exit code is the reply.
#include "scout.h"

#include "Common/protocol.h"
#include "Common/ulktrace.h"
#include "scriptprocess.h"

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

QStringList serviceArgTexts(const RemoteService &target)
{
    QStringList texts;
    for (const QByteArray &argument : target.serviceArgs)
        texts << QString::fromUtf8(argument.constData());
    return texts;
}

} // namespace

void CScout::HandleInstallServiceCmd(const QString &line)
{
    static const DescribingRequest install = {Protocol::kInstallTooFewBlanks,
                                              Protocol::kInstallBadCount, nullptr,
                                              kTraceArgsCopied, true};
    if (DescribeTarget(line, install))
        Varnholt();
}

bool CScout::Varnholt()
{
    ULK_TRACE(kTraceStartOfInstall);
    const RemoteService &target = remoteService;
    QStringList entries = LoginEntries(target);
    entries << QStringLiteral("TARVO_SERVICE_NAME=") + target.serviceName
            << QStringLiteral("TARVO_SERVICE_EXE=") + target.serviceExe
            << QStringLiteral("TARVO_NSERVICE_ARGS=") + QString::number(target.numServiceArgs)
            << QStringLiteral("TARVO_SERVICE_CONTROL=") + target.serviceControl
            << QStringLiteral("TARVO_DESTDIR=/tmp/tarvo")
            << QStringLiteral("TARVO_SKIPHOST=") + target.skipFlag;
    ULK_TRACE(kTraceSetEvs);
    const QString serviceArgs = QStringLiteral("TARVO_SVCARG=") + BlankTerminated(serviceArgTexts(target));
    ULK_TRACE(QString::fromLatin1(kTraceServiceArgs).arg(serviceArgs));
    entries << serviceArgs;
    ULK_TRACE(kTraceCreateEvs);
    entries << AddFilesEntry(target);

    ULK_TRACE(kTraceConnecting);
    const RunOutcome outcome = StartScriptRun(QString::fromLatin1(kControlScript), entries,
                                              &CScout::InstallScoutServiceFinished,
                                              &CScout::InstallNotStarted);
    ULK_TRACE(kTraceConnected);
    if (outcome == RunOutcome::Started)
        ULK_TRACE(kTraceStarted);
    else if (outcome == RunOutcome::Failed)
        InstallNotStarted();
    ULK_TRACE(kTraceEndOfInstall);
    return true;
}

void CScout::InstallNotStarted()
{
    ULK_TRACE(QString::fromLatin1(kTraceNotStarted).arg(kNeverRanExitCode));
    // The parent waits for an answer to every install request.
    WriteToCaller(QString::fromLatin1(Protocol::kInstallNotStarted).arg(kNeverRanExitCode));
}

void CScout::InstallScoutServiceFinished(int exitCode, QProcess::ExitStatus procExitStatus)
{
    ULK_TRACE(QString::fromLatin1(kTraceFinished).arg(exitCode).arg(int(procExitStatus)));
    WriteToCaller(QString::fromLatin1(Protocol::kInstallFinished).arg(exitCode));
    ReleaseRun();
}
