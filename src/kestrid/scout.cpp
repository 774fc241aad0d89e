// The scout's frame: construction, the receive loop, the dispatch of command
// lines by prefix, and the replies to lines that name no command.
#include "scout.h"

#include "Common/buildsettings.h"
#include "Common/protocol.h"
#include "Common/ulktrace.h"
#include "requestfields.h"

#include <QCoreApplication>
#include <QTcpSocket>

#include <cstdlib>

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

// The type letter and the command word only: the rest of a line may hold a
// password.
QString firstTwoFields(const char *format, const QString &line)
{
    const RequestFields fields(line, 2);
    return QString::fromLatin1(format).arg(fields.text(0), fields.text(1));
}

} // namespace

// The "d" commands: the first prefix that begins the line chooses the
// handler. The last two have no trailing blank, so a longer command word
// ("d RemoveServiceNow") still reaches them.
const CScout::Route CScout::kDCommandRoutes[] = {
    {Protocol::kDiscover, &CScout::HandleKestridCmd},
    {Protocol::kInstall, &CScout::HandleInstallServiceCmd},
    {Protocol::kRemove, &CScout::HandleRemoveServiceCmd},
    {Protocol::kHostInfo, &CScout::HandleGetHostInfoCmd},
};

CScout::CScout()
{
    const QStringList arguments = QCoreApplication::arguments();
    outputDir = arguments.value(2);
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
        Dispatch(QString::fromUtf8(lineBuffer.constData()));
    }
}

void CScout::RefuseLongLine(const QByteArray &start)
{
    const QString shown = QString::fromUtf8(start.left(kLongLineShownBytes).constData());
    ULK_TRACE(kTraceLineSeparator);
    ULK_TRACE(firstTwoFields(kTraceReceived, shown));
    ULK_TRACE(QString::fromLatin1(kTraceLineTooLong).arg(kMaxCommandLineBytes));
    const char *reply = shown.startsWith(QLatin1String(Protocol::kInfoType))
                            ? Protocol::kUnrecognizedInfo
                        : shown.startsWith(QLatin1String(Protocol::kCommandType))
                            ? Protocol::kUnrecognizedCommand
                            : Protocol::kUnrecognizedMessage;
    WriteToCaller(QString::fromLatin1(reply).arg(shown));
}

void CScout::Dispatch(const QString &line)
{
    ULK_TRACE(kTraceLineSeparator);
    ULK_TRACE(firstTwoFields(kTraceReceived, line));
    if (line.startsWith(QLatin1String(Protocol::kInfoType))) {
        HandleICmd(line);
    } else if (line.startsWith(QLatin1String(Protocol::kCommandType))) {
        HandleDCmd(line);
    } else {
        WriteToCaller(QString::fromLatin1(Protocol::kUnrecognizedMessage).arg(line));
        ULK_TRACE(firstTwoFields(kTraceUnrecognizedMessage, line));
    }
}

void CScout::HandleICmd(const QString &line)
{
    if (line == QLatin1String(Protocol::kPing)) {
        WriteToCaller(line);
    } else if (line == QLatin1String(Protocol::kStop)) {
        ClientExit(0, QProcess::NormalExit);
    } else {
        WriteToCaller(QString::fromLatin1(Protocol::kUnrecognizedInfo).arg(line));
        ULK_TRACE(firstTwoFields(kTraceUnrecognizedICmd, line));
    }
}

void CScout::HandleDCmd(const QString &line)
{
    for (const Route &route : kDCommandRoutes) {
        if (line.startsWith(QLatin1String(route.prefix))) {
            (this->*route.handle)(line);
            // The queue's lines follow the command's own.
            runner.TraceNotes();
            return;
        }
    }
    WriteToCaller(QString::fromLatin1(Protocol::kUnrecognizedCommand).arg(line));
}

void CScout::TraceAndReply(const QString &text, const char *file, int line)
{
    __UlkDbgTraceLine(file, line, text);
    WriteToCaller(text);
}
