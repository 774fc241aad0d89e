// The scout's frame: construction, the receive loop, the dispatch of each
// line to its family by the protocol's table, the replies to lines that name
// no command, the completion slots that forward to the families, and the
// agent's one way out.
//
// Every way the process ends passes through EndProcess, which ends the
// script runs first (ScriptRunner::EndAll): the stop, a second stop during
// the first one's waits, the link closed or failed (the event loop returns
// and start-up calls it), and SIGTERM, SIGHUP or SIGINT (EndOnSignal).
#include "scout.h"

#include "Common/buildsettings.h"
#include "Common/protocol.h"
#include "Common/ulktrace.h"
#include "requestview.h"

#include <QCoreApplication>
#include <QTcpSocket>

#include <cstdlib>
#include <cstring>

namespace {

const char kMakeControlScriptExecutable[] = "/bin/chmod -f +x ./Varnholt.sh";

// A longer line is not parsed: it is answered as an unrecognised line showing
// its first kLongLineShownBytes, and discarded up to its line end.
constexpr qint64 kMaxCommandLineBytes = KESTRID_MAX_LINE_BYTES;
constexpr qint64 kLongLineShownBytes = 64;
// What the socket may hold: one line at the limit, and some of the next.
constexpr qint64 kReadBufferBytes = kMaxCommandLineBytes + 64 * 1024;
// Bytes dropped at a time while a long line is discarded.
constexpr qint64 kDiscardPieceBytes = 64 * 1024;

const char kTraceCallerSocketReady[] = "Caller Socket Ready\n";
const char kTraceLineSeparator[] = "=========================\n";
const char kTraceReceived[] = "Kestrid rcv'd [%1 %2]";
const char kTraceUnrecognizedICmd[] = "i Kestrid 1  - unrecognized 'i cmd' [%1 %2]";
const char kTraceUnrecognizedMessage[] = "unrecognized message [%1 %2]";
const char kTraceLineTooLong[] = "Line longer than %1 bytes: not parsed, discarded up to its line end";
const char kTraceSignal[] = "Received signal SIG%1: ending";

// How long the answer to the stop may take to leave.
constexpr int kWriteOutMs = 1000;

// The type letter and the command word only: the rest of a line may hold a
// password.
QString firstTwoFields(const char *format, const RequestView &request)
{
    return QString::fromLatin1(format).arg(request.Field(0), request.Field(1));
}

} // namespace

QString OutputDirectory(const QStringList &arguments)
{
    return arguments.value(2);
}

CScout::CScout()
{
    const QStringList arguments = QCoreApplication::arguments();
    outputDir = OutputDirectory(arguments);
    // More arguments than the three of the parent: no connection, replies
    // go to standard output.
    if (arguments.size() == 4)
        callerPort = arguments.at(3);
    CreateCallerSocket(callerPort, QString());
    // Ignored: a control script that cannot be run fails when it is started.
    [[maybe_unused]] const int chmodStatus = system(kMakeControlScriptExecutable);
}

CScout::~CScout()
{
    runner.EndAll();
}

bool CScout::IsReady()
{
    return ready;
}

void CScout::CallerSocketReady()
{
    ULK_TRACE(kTraceCallerSocketReady);
    runner.TraceRunLimit();
    // Bounds what a long line costs: the receive loop drains the socket.
    if (callerSocket)
        callerSocket->setReadBufferSize(kReadBufferBytes);
}

void CScout::ClientOutput()
{
}

void CScout::ClientError()
{
}

void CScout::CallerSocketInputArrived()
{
    if (callerSocket)
        ReadCommands(*callerSocket);
}

void CScout::ReadCommands(QIODevice &input)
{
    // Once the runs are being ended, no command is taken any more.
    while (!runner.Ending()) {
        if (discardingLongLine) {
            const QByteArray dropped = input.readLine(kDiscardPieceBytes + 1);
            if (dropped.isEmpty())
                return;
            discardingLongLine = !dropped.endsWith('\n');
            continue;
        }
        if (!input.canReadLine() && input.bytesAvailable() <= kMaxCommandLineBytes)
            return;
        // At most the limit and the line feed, into the one buffer kept for
        // it: readLine(maxSize) would allocate maxSize bytes for every line.
        // A handler that waits (the stop) reads later lines here again, so
        // the line is copied out before it is dispatched.
        if (lineBuffer.isEmpty())
            lineBuffer.resize(kMaxCommandLineBytes + 2);
        const qint64 size = input.readLine(lineBuffer.data(), lineBuffer.size());
        if (size <= 0)
            return;
        if (lineBuffer.at(size - 1) != '\n') {
            RefuseLongLine(QByteArray(lineBuffer.constData(), size));
            discardingLongLine = true;
            continue;
        }
        Dispatch(RequestView(lineBuffer.constData()));
    }
}

void CScout::RefuseLongLine(const QByteArray &start)
{
    const RequestView shown(start.left(kLongLineShownBytes).constData());
    ULK_TRACE(kTraceLineSeparator);
    ULK_TRACE(firstTwoFields(kTraceReceived, shown));
    ULK_TRACE(QString::fromLatin1(kTraceLineTooLong).arg(kMaxCommandLineBytes));
    // Unparsed: answered by its type letter alone.
    const QString &text = shown.Line();
    const char *reply = text.startsWith(QLatin1String(Protocol::kInfoType))
                            ? Protocol::kUnrecognizedInfo
                        : text.startsWith(QLatin1String(Protocol::kCommandType))
                            ? Protocol::kUnrecognizedCommand
                            : Protocol::kUnrecognizedMessage;
    WriteToCaller(QString::fromLatin1(reply).arg(text));
}

void CScout::Dispatch(const RequestView &request)
{
    ULK_TRACE(kTraceLineSeparator);
    ULK_TRACE(firstTwoFields(kTraceReceived, request));
    switch (request.Command()) {
    case Protocol::Command::Ping:
    case Protocol::Command::Stop:
    case Protocol::Command::UnknownInfo:
        HandleICmd(request);
        break;
    case Protocol::Command::UnknownLine:
        WriteToCaller(QString::fromLatin1(Protocol::kUnrecognizedMessage).arg(request.Line()));
        ULK_TRACE(firstTwoFields(kTraceUnrecognizedMessage, request));
        break;
    default:
        HandleDCmd(request);
        break;
    }
}

void CScout::HandleICmd(const RequestView &request)
{
    switch (request.Command()) {
    case Protocol::Command::Ping:
        WriteToCaller(request.Line());
        break;
    case Protocol::Command::Stop:
        ClientExit(0, QProcess::NormalExit);
        break;
    default:
        WriteToCaller(QString::fromLatin1(Protocol::kUnrecognizedInfo).arg(request.Line()));
        ULK_TRACE(firstTwoFields(kTraceUnrecognizedICmd, request));
        break;
    }
}

void CScout::HandleDCmd(const RequestView &request)
{
    switch (request.Command()) {
    case Protocol::Command::Discovery:
        discovery.HandleKestridCmd(request);
        break;
    case Protocol::Command::Install:
        install.HandleInstallServiceCmd(request);
        break;
    case Protocol::Command::Removal:
        removal.HandleRemoveServiceCmd(request);
        break;
    case Protocol::Command::HostInfo:
        removal.HandleGetHostInfoCmd(request);
        break;
    default:
        WriteToCaller(QString::fromLatin1(Protocol::kUnrecognizedCommand).arg(request.Line()));
        return;
    }
    // The queue's lines follow the command's own.
    runner.TraceNotes();
}

void CScout::TimeExpired()
{
    stop.TimeExpired();
}

void CScout::InstallQuilmScoutServiceFinished(int exitCode, QProcess::ExitStatus procExitStatus)
{
    discovery.InstallQuilmScoutServiceFinished(exitCode, procExitStatus);
    ReleaseRun();
}

void CScout::InstallScoutServiceFinished(int exitCode, QProcess::ExitStatus procExitStatus)
{
    install.InstallScoutServiceFinished(exitCode, procExitStatus);
    ReleaseRun();
}

void CScout::RemoveScoutServiceFinished(int exitCode, QProcess::ExitStatus procExitStatus)
{
    removal.RemoveScoutServiceFinished(exitCode, procExitStatus);
    ReleaseRun();
}

void CScout::KestridRebootServerFinished(int exitCode, QProcess::ExitStatus procExitStatus)
{
    reboot.KestridRebootServerFinished(exitCode, procExitStatus);
    ReleaseRun();
}

void CScout::ClientExit(int, QProcess::ExitStatus)
{
    stop.ClientExit();
    if (callerSocket) {
        // The reply must leave before the process ends.
        while (callerSocket->bytesToWrite() > 0 && callerSocket->waitForBytesWritten(kWriteOutMs)) {
        }
        if (callerSocket->isOpen())
            callerSocket->close();
    }
    delete callerSocket;
    callerSocket = nullptr;
    delete childProcess;
    childProcess = nullptr;
    EndProcess();
}

void CScout::EndProcess()
{
    runner.EndAll();
    EndAgentProcess();
}

void CScout::EndOnSignal(int signal)
{
    if (runner.Ending())
        return;
    ULK_TRACE(QString::fromLatin1(kTraceSignal).arg(QString::fromLatin1(sigabbrev_np(signal))));
    stop.EndChecks();
    EndProcess();
}
