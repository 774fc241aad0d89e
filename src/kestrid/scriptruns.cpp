// Control-script runs: the install and removal runs of "./Varnholt.sh",
// their completion slots and the relays that copy a child's output lines
// into the trace. Every slot acts on the child that signalled it, so runs
// that overlap never disturb each other; a child is released once it has
// ended and its last complete line has been relayed.
#include "scout.h"

#include "Common/ulktrace.h"
#include "scriptprocess.h"

namespace {

const char kTraceStartOfInstall[] = "Start of Varnholt";
const char kTraceSetEvs[] = "Set EVs";
const char kTraceServiceArgs[] = "forloop3, buf: %1";
const char kTraceCreateEvs[] = "Create Evs";
const char kTraceConnecting[] = "connecting slots";
const char kTraceConnected[] = "done connecting slots";
const char kTraceInstallStarted[] = "d Kestrid 0: started Kestrid";
const char kTraceInstallNotStarted[] = "d Kestrid 1 Unable to start Kestrid %1";
const char kTraceEndOfInstall[] = "End of Varnholt";
const char kTraceInstallFinished[] = "Install Service finished with exit code %1 and exit status %2";
const char kTraceRemoveFinished[] = "Remove Service finished with exit code %1 and exit status %2";
const char kTraceStdout[] = "Kestrid.sh stdout [%1]";
const char kTraceStderr[] = "Kestrid.sh stderr [%1]";

const char kReplyInstallNotStarted[] = "d InstallService 1 Unable to start Varnholt.sh %1";
const char kReplyInstallFinished[] = "d InstallService %1 ";
const char kReplyRemoveNotStarted[] = "d RemoveService 1 Unable to start Varnholt.sh %1";
const char kReplyRemoveFinished[] = "d RemoveService %1 ";

// Each value followed by one blank.
QString blankTerminated(const QStringList &values)
{
    QString text;
    for (const QString &value : values)
        text += value + QLatin1Char(' ');
    return text;
}

QStringList serviceArgTexts(const RemoteService &target)
{
    QStringList texts;
    for (const QByteArray &argument : target.serviceArgs)
        texts << QString::fromUtf8(argument.constData());
    return texts;
}

// Complete lines only: an unfinished last line stays in the child's buffer.
void relayLines(QProcess *child, QProcess::ProcessChannel channel, const char *format)
{
    if (!child)
        return;
    child->setReadChannel(channel);
    while (child->canReadLine()) {
        QString line = QString::fromUtf8(child->readLine());
        line.remove(QLatin1Char('\n'));
        ULK_TRACE(QString::fromLatin1(format).arg(line));
    }
}

QString finishedText(const char *format, int exitCode, QProcess::ExitStatus exitStatus)
{
    return QString::fromLatin1(format).arg(exitCode).arg(int(exitStatus));
}

} // namespace

bool CScout::StartScriptRun(const QString &program, const QStringList &entries,
                            RunFinishedSlot finished)
{
    auto *child = new ScriptProcess(entries);
    scriptProcess = child;
    connect(child, &QProcess::finished, this, finished);
    connect(child, &QProcess::readyReadStandardOutput, this, &CScout::ReadScoutServiceStdout);
    connect(child, &QProcess::readyReadStandardError, this, &CScout::ReadScoutServiceStdErr);
    if (child->StartScript(program))
        return true;
    delete child;
    return false;
}

void CScout::ReleaseRun()
{
    sender()->deleteLater();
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
    const QString serviceArgs = QStringLiteral("TARVO_SVCARG=") + blankTerminated(serviceArgTexts(target));
    ULK_TRACE(QString::fromLatin1(kTraceServiceArgs).arg(serviceArgs));
    entries << serviceArgs;
    ULK_TRACE(kTraceCreateEvs);
    entries << QStringLiteral("TARVO_ADDFILES=") + blankTerminated(target.addFiles);

    ULK_TRACE(kTraceConnecting);
    const bool started = StartScriptRun(QString::fromLatin1(kControlScript), entries, &CScout::InstallScoutServiceFinished);
    ULK_TRACE(kTraceConnected);
    if (started) {
        ULK_TRACE(kTraceInstallStarted);
    } else {
        ULK_TRACE(QString::fromLatin1(kTraceInstallNotStarted).arg(kNeverRanExitCode));
        // The parent waits for an answer to every install request.
        WriteToCaller(QString::fromLatin1(kReplyInstallNotStarted).arg(kNeverRanExitCode));
    }
    ULK_TRACE(kTraceEndOfInstall);
    return true;
}

bool CScout::RemoveScoutService()
{
    const RemoteService &target = remoteService;
    QStringList entries = LoginEntries(target);
    entries << QStringLiteral("TARVO_SERVICE_NAME=") + target.serviceName
            << QStringLiteral("TARVO_SERVICE_EXE=") + target.serviceExe
            << QStringLiteral("TARVO_DESTDIR=/tmp/tarvo")
            << QStringLiteral("TARVO_SERVICE_CONTROL=") + target.serviceControl
            << QStringLiteral("TARVO_ADDFILES=") + blankTerminated(target.addFiles);
    if (StartScriptRun(QString::fromLatin1(kControlScript), entries, &CScout::RemoveScoutServiceFinished))
        return true;
    WriteToCaller(QString::fromLatin1(kReplyRemoveNotStarted).arg(kNeverRanExitCode));
    return false;
}

void CScout::InstallScoutServiceFinished(int exitCode, QProcess::ExitStatus procExitStatus)
{
    ULK_TRACE(finishedText(kTraceInstallFinished, exitCode, procExitStatus));
    WriteToCaller(QString::fromLatin1(kReplyInstallFinished).arg(exitCode));
    ReleaseRun();
}

void CScout::RemoveScoutServiceFinished(int exitCode, QProcess::ExitStatus procExitStatus)
{
    ULK_TRACE(finishedText(kTraceRemoveFinished, exitCode, procExitStatus));
    WriteToCaller(QString::fromLatin1(kReplyRemoveFinished).arg(exitCode));
    ReleaseRun();
}

void CScout::ReadScoutServiceStdout()
{
    relayLines(qobject_cast<QProcess *>(sender()), QProcess::StandardOutput, kTraceStdout);
}

void CScout::ReadScoutServiceStdErr()
{
    relayLines(qobject_cast<QProcess *>(sender()), QProcess::StandardError, kTraceStderr);
}
