// The scout's frame: construction, the receive loop and the dispatch of
// command lines by prefix.
#include "scout.h"

#include "Common/ulktrace.h"
#include "requestfields.h"

#include <QCoreApplication>
#include <QTcpSocket>

#include <cstdlib>

namespace {

const char kMakeControlScriptExecutable[] = "/bin/chmod -f +x ./Varnholt.sh";

const char kPing[] = "i ping\n";
const char kStop[] = "i stop\n";
const char kKestridPrefix[] = "d Kestrid ";
const char kInstallServicePrefix[] = "d InstallService ";
const char kRemoveServicePrefix[] = "d RemoveService";
const char kGetHostInfoPrefix[] = "d GetHostInfo";

const char kReplyUnrecognizedICmd[] = "i Kestrid 1 - unrecognized 'i cmd' %1";
const char kReplyUnrecognizedDCmd[] = "d Kestrid 1 - Cmd unrecognized %1";
const char kReplyUnrecognizedMessage[] = "d Kestrid 1 unrecognized message %1";

const char kTraceCallerSocketReady[] = "Caller Socket Ready\n";
const char kTraceLineSeparator[] = "=========================\n";
const char kTraceReceived[] = "Kestrid rcv'd [%1 %2]";
const char kTraceUnrecognizedICmd[] = "i Kestrid 1  - unrecognized 'i cmd' [%1 %2]";
const char kTraceUnrecognizedMessage[] = "unrecognized message [%1 %2]";

// The type letter and the command word only: the rest of a line may hold a
// password.
QString firstTwoFields(const char *format, const QString &line)
{
    const RequestFields fields(line, 2);
    return QString::fromLatin1(format).arg(fields.text(0), fields.text(1));
}

} // namespace

CScout::CScout()
{
    const QStringList arguments = QCoreApplication::arguments();
    outputDir = arguments.value(2);
    // More arguments than the three of the parent: no connection, replies
    // go to standard output.
    if (arguments.size() == 4)
        callerPort = arguments.at(3);
    CreateCallerSocket(callerPort, QString());
    rebootRequested = false;
    shutdownActive = false;
    (void)system(kMakeControlScriptExecutable);
}

CScout::~CScout()
{
    exit(0);
}

bool CScout::IsReady()
{
    return ready;
}

void CScout::CallerSocketReady()
{
    ULK_TRACE(kTraceCallerSocketReady);
}

void CScout::ClientOutput()
{
}

void CScout::ClientError()
{
}

void CScout::CallerSocketInputArrived()
{
    while (callerSocket && callerSocket->canReadLine()) {
        currentLine = QString::fromUtf8(callerSocket->readLine().constData());
        ULK_TRACE(kTraceLineSeparator);
        ULK_TRACE(firstTwoFields(kTraceReceived, currentLine));
        if (currentLine.startsWith(QLatin1String("i "))) {
            HandleICmd(currentLine);
        } else if (currentLine.startsWith(QLatin1String("d "))) {
            HandleDCmd(currentLine);
        } else {
            WriteToCaller(QString::fromLatin1(kReplyUnrecognizedMessage).arg(currentLine));
            ULK_TRACE(firstTwoFields(kTraceUnrecognizedMessage, currentLine));
        }
    }
}

void CScout::HandleICmd(const QString &line)
{
    if (line == QLatin1String(kPing)) {
        WriteToCaller(line);
    } else if (line == QLatin1String(kStop)) {
        ClientExit(0, QProcess::NormalExit);
    } else {
        WriteToCaller(QString::fromLatin1(kReplyUnrecognizedICmd).arg(line));
        ULK_TRACE(firstTwoFields(kTraceUnrecognizedICmd, line));
    }
}

void CScout::HandleDCmd(const QString &line)
{
    if (line.startsWith(QLatin1String(kKestridPrefix)))
        HandleKestridCmd(line);
    else if (line.startsWith(QLatin1String(kInstallServicePrefix)))
        HandleInstallServiceCmd(line);
    else if (line.startsWith(QLatin1String(kRemoveServicePrefix)))
        HandleRemoveServiceCmd(line);
    else if (line.startsWith(QLatin1String(kGetHostInfoPrefix)))
        HandleGetHostInfoCmd(line);
    else
        WriteToCaller(QString::fromLatin1(kReplyUnrecognizedDCmd).arg(line));
}
