// One run of the console. Commands are taken one at a time: the next is
// asked for only when the reply tracker says the last one has had its
// final reply. Everything happens in the event loop, so replies, trace
// lines, the agent's end and Ctrl-C are seen while a command waits and
// while the prompt shows.
#include "session.h"

#include "commands.h"
#include "facts.h"
#include "interrupts.h"
#include "lineinput.h"
#include "passwords.h"
#include "tracefollower.h"

#include "Common/protocol.h"

#include <QDir>
#include <QTimer>

#include <cstdio>
#include <unistd.h>

namespace {

const char kTraceFile[] = "Kestrid.trace";
// As sent and received, without their line feeds.
const QByteArray kStopLine = QByteArrayView(Protocol::WithoutLineEnd(Protocol::kStop)).toByteArray();
const QByteArray kStopped = QByteArrayView(Protocol::WithoutLineEnd(Protocol::kStopped)).toByteArray();

const char kSentMark[] = "-> ";
const char kReplyMark[] = "<- %1s  ";
const char kStrayMark[] = "<? %1s  ";
const char kTraceMark[] = "trace> ";
const char kAgentMark[] = "agent: ";
const char kNotePrefix[] = "kestrid-console: ";
const char kIndicator[] = "\r  ... %1 s";
const char kClearLine[] = "\r\033[K";

const char kConnected[] = "agent connected (pid %1, port %2); output directory %3";
const char kNoOutputDir[] = "cannot create the output directory %1";
const char kInterrupted[] = "interrupted: sent \"i stop\"; waiting for the agent to end (Ctrl-C again kills it)";
const char kKilled[] = "killed the agent (pid %1)";
const char kCancelled[] = "cancelled; nothing sent";
const char kNoPasswordHere[] = "--run: a line that carries a password cannot come from the command line; nothing sent";
const char kNoTarget[] =
    "the agent asks for the target's description; no target was described to this agent, "
    "so it gets the bare answer";
const char kCrashed[] = "the agent crashed (killed by signal %1)";
const char kEndedWith[] = "the agent ended with status %1";
const char kEndedEarly[] = "the agent ended (status %1) while \"%2\" waited for its final reply";
const char kEndedUnasked[] = "the agent ended (status %1) without being asked to stop";
const char kFailedCount[] = "%1 command(s) reported a failure:";
const char kFailure[] = "  %1: %2 -> %3";
const char kTraceLinesNone[] = "(no trace lines in %1)";

constexpr int kTickMs = 100;

// A trace line for reading: control characters (a child's carriage return)
// shown as escapes rather than acting on the terminal.
QByteArray readable(const QByteArray &line)
{
    QByteArray text;
    for (const char byte : line) {
        if (byte == '\r')
            text += "\\r";
        else if (uchar(byte) < 0x20 && byte != '\t')
            text += "\\x" + QByteArray::number(uchar(byte), 16).rightJustified(2, '0');
        else
            text += byte;
    }
    return text;
}

QByteArray resultNameOf(const QByteArray &line)
{
    // A raw discovery names its address in the fourth field.
    const QList<QByteArray> fields = line.simplified().split(' ');
    return fields.value(3) + ".xml";
}

} // namespace

Session::Session(const ConsoleSettings &settings, Passwords &passwords, LineInput *input, bool interactive,
                 QObject *parent)
    : QObject(parent), settings(settings), passwords(passwords), input(input), interactive(interactive),
      interrupts(new Interrupts(this)),
      follower(new TraceFollower(settings.outputDir + QLatin1Char('/') + QLatin1String(kTraceFile), this)),
      indicator(new QTimer(this)), commandsFirst(settings.commands)
{
    connect(&link, &AgentLink::AgentConnected, this, &Session::Connected);
    connect(&link, &AgentLink::ConnectFailed, this, &Session::ConnectFailed);
    connect(&link, &AgentLink::StrangerRefused, this, &Session::Note);
    connect(&link, &AgentLink::ReplyArrived, this, &Session::ReplyArrived);
    connect(&link, &AgentLink::AgentOutput, this,
            [this](const QByteArray &line) { PrintError(kAgentMark + line + '\n'); });
    connect(&link, &AgentLink::AgentEnded, this, &Session::AgentEnded);
    connect(input, &LineInput::LineRead, this, [this](const QByteArray &line) { Handle(line, false); });
    connect(input, &LineInput::InputEnded, this, &Session::InputEnded);
    connect(interrupts, &Interrupts::Interrupted, this, &Session::Interrupted);
    connect(follower, &TraceFollower::LineWritten, this, &Session::ShowTraceLine);
    connect(indicator, &QTimer::timeout, this, &Session::Tick);
}

void Session::Start()
{
    if (!QDir().mkpath(settings.outputDir)) {
        Note(QString::fromLatin1(kNoOutputDir).arg(settings.outputDir));
        emit Ended(kUsageStatus);
        return;
    }
    AgentLaunch launch;
    launch.program = settings.agent;
    launch.workingDir = settings.workingDir;
    launch.outputDir = settings.outputDir;
    launch.resultDir = settings.resultDir;
    launch.connectTimeoutMs = settings.connectTimeoutMs;
    link.Launch(launch);
}

void Session::Connected()
{
    Note(QString::fromLatin1(kConnected).arg(link.Pid()).arg(link.Port()).arg(settings.outputDir));
    if (settings.followTrace)
        follower->Start();
    NextCommand();
}

void Session::ConnectFailed(const QString &message)
{
    Note(message);
    state = State::Ended;
    emit Ended(interrupted ? kInterruptedStatus : kNoAgentStatus);
}

void Session::NextCommand()
{
    state = State::Asking;
    if (!commandsFirst.isEmpty()) {
        const QByteArray typed = commandsFirst.takeFirst().toUtf8();
        QTimer::singleShot(0, this, [this, typed] { Handle(typed, true); });
        return;
    }
    input->Ask();
}

void Session::Handle(const QByteArray &typed, bool fromCommandLine)
{
    if (state != State::Asking)
        return;
    pendingWhere = fromCommandLine ? QStringLiteral("--run") : input->Where();
    // Blank lines and comments are for the reader of a script.
    if (typed.trimmed().isEmpty() || typed.startsWith('#')) {
        NextCommand();
        return;
    }
    const ConsoleCommand command = ParseCommand(typed);
    if (interactive && !fromCommandLine && !command.carriesPassword)
        input->Remember(typed);
    switch (command.type) {
    case ConsoleCommand::Type::Error:
        Refuse(typed, command.error);
        return;
    case ConsoleCommand::Type::Help:
        Print(HelpText().toUtf8());
        NextCommand();
        return;
    case ConsoleCommand::Type::Trace:
        ShowLastTraceLines(command.traceLines);
        NextCommand();
        return;
    case ConsoleCommand::Type::Protocol:
        break;
    }
    SendCommand(command, typed, fromCommandLine);
}

// A protocol command: its password, if it needs one, then the line.
void Session::SendCommand(const ConsoleCommand &command, const QByteArray &typed, bool fromCommandLine)
{
    if (fromCommandLine && command.carriesPassword) {
        Refuse(typed, QString::fromLatin1(kNoPasswordHere));
        return;
    }
    QByteArray password;
    if (command.passwordField && command.password != PasswordNeed::None) {
        std::optional<QByteArray> given =
            passwords.For(command.login, command.password == PasswordNeed::Optional);
        interrupts->Discard(); // a Ctrl-C that cancelled the prompt is spent
        if (!given) {
            Note(QString::fromLatin1(kCancelled));
            NextCommand();
            return;
        }
        password = std::move(*given);
    }
    const QString problem = PasswordProblem(command, password);
    if (!problem.isEmpty()) {
        Refuse(typed, problem);
        return;
    }
    QByteArray line = ProtocolLine(command, password);
    password.fill('\0');
    const bool rawDiscovery = command.resultName.isEmpty() && CommandKindOf(line) == CommandKind::Discovery;
    Send(line, typed, rawDiscovery ? resultNameOf(line) : command.resultName);
    // Kept no longer than it takes to send.
    if (command.passwordField)
        line.fill('\0');
}

void Session::Refuse(const QByteArray &typed, const QString &error)
{
    Note(error);
    if (!interactive) {
        failures << QString::fromLatin1(kFailure).arg(pendingWhere, QString::fromUtf8(ShownLine(typed)), error);
        if (!settings.keepGoing) {
            StopAgent();
            return;
        }
    }
    NextCommand();
}

void Session::Send(const QByteArray &line, const QByteArray &typed, const QByteArray &resultName)
{
    pendingTyped = ShownLine(typed);
    pendingResult = resultName;
    pendingFailures.clear();
    Print(kSentMark + ShownLine(line) + '\n');
    tracker.Sent(line);
    link.Send(line);
    sinceSent.start();
    state = State::Waiting;
    indicator->start(kTickMs);
}

void Session::ReplyArrived(const QByteArray &reply)
{
    if (settings.followTrace)
        follower->CatchUp();
    const QString elapsed = QString::number(sinceSent.elapsed() / 1000.0, 'f', 3);
    ReplyTracker::Outcome outcome = ReplyTracker::Outcome::Unexpected;
    if (state == State::Waiting)
        outcome = tracker.Take(reply);
    else if (state == State::Stopping && reply == kStopped)
        outcome = ReplyTracker::Outcome::Final;
    const char *mark = outcome == ReplyTracker::Outcome::Unexpected ? kStrayMark : kReplyMark;
    // An echoed line may be a mistyped one that holds a password.
    const qsizetype echo = EchoStart(reply);
    const QByteArray shown = echo < 0 ? reply : reply.left(echo) + ShownLine(reply.mid(echo));
    Print(QString::fromLatin1(mark).arg(elapsed).toUtf8() + shown + '\n');
    if (state != State::Waiting || outcome == ReplyTracker::Outcome::Unexpected)
        return;
    if (ReplyReportsFailure(reply))
        pendingFailures << shown;
    if (outcome == ReplyTracker::Outcome::HostInfoWanted)
        AnswerHostInfoRequest();
    else if (outcome == ReplyTracker::Outcome::Final)
        CommandDone();
}

void Session::AnswerHostInfoRequest()
{
    // The agent asks only while it knows no target, and every target it
    // knows was described by this console: there is none to give.
    Note(QString::fromLatin1(kNoTarget));
    const QByteArray answer = NoTargetDescription();
    Print(kSentMark + answer + '\n');
    link.Send(answer);
    tracker.DescriptionSent();
}

void Session::CommandDone()
{
    ClearIndicator();
    indicator->stop();
    if (tracker.Kind() == CommandKind::Stop) {
        state = State::Stopping; // the agent ends now
        return;
    }
    if (!pendingFailures.isEmpty()) {
        failures << QString::fromLatin1(kFailure).arg(pendingWhere, QString::fromUtf8(pendingTyped),
                                                       QString::fromUtf8(pendingFailures.join(" | ")));
        if (!interactive && !settings.keepGoing) {
            StopAgent();
            return;
        }
    } else if (tracker.Kind() == CommandKind::Discovery) {
        Print(FactsTable(settings.resultDir + QLatin1Char('/') + QString::fromUtf8(pendingResult)).toUtf8());
    }
    NextCommand();
}

void Session::StopAgent()
{
    state = State::Stopping;
    Print(QByteArray(kSentMark) + kStopLine + '\n');
    link.Send(kStopLine);
    sinceSent.start();
    indicator->start(kTickMs);
}

void Session::InputEnded()
{
    if (state == State::Asking)
        StopAgent();
}

void Session::Interrupted()
{
    switch (state) {
    case State::Asking:
        if (interactive) {
            input->DropLine();
            return;
        }
        break;
    case State::Starting:
        interrupted = true;
        link.Kill();
        return;
    case State::Stopping:
        killed = true;
        link.Kill();
        Note(QString::fromLatin1(kKilled).arg(link.Pid()));
        return;
    case State::Waiting:
        break;
    case State::Ended:
        return;
    }
    interrupted = true;
    Note(QString::fromLatin1(kInterrupted));
    StopAgent();
}

void Session::AgentEnded(int exitCode, QProcess::ExitStatus status)
{
    if (settings.followTrace)
        follower->CatchUp();
    ClearIndicator();
    indicator->stop();
    const int result = FinalStatus(exitCode, status);
    if (!failures.isEmpty())
        Note(QString::fromLatin1(kFailedCount).arg(failures.size()) + QLatin1Char('\n') + failures.join(QLatin1Char('\n')));
    state = State::Ended;
    emit Ended(result);
}

// The agent's end decides first, then what the commands reported.
int Session::FinalStatus(int exitCode, QProcess::ExitStatus status)
{
    if (killed)
        return kInterruptedStatus;
    if (status == QProcess::CrashExit) {
        Note(QString::fromLatin1(kCrashed).arg(exitCode));
        return kSignalBase + exitCode;
    }
    if (state == State::Waiting) {
        Note(QString::fromLatin1(kEndedEarly).arg(exitCode).arg(QString::fromUtf8(pendingTyped)));
        return exitCode != 0 ? exitCode : kFailedStatus;
    }
    if (state != State::Stopping) {
        Note(QString::fromLatin1(kEndedUnasked).arg(exitCode));
        return exitCode != 0 ? exitCode : kFailedStatus;
    }
    if (exitCode != 0) {
        Note(QString::fromLatin1(kEndedWith).arg(exitCode));
        return exitCode;
    }
    if (interrupted)
        return kInterruptedStatus;
    return failures.isEmpty() ? 0 : kFailedStatus;
}

void Session::ShowTraceLine(const QByteArray &line)
{
    Print(kTraceMark + readable(line) + '\n');
}

void Session::ShowLastTraceLines(int count)
{
    const QString path = settings.outputDir + QLatin1Char('/') + QLatin1String(kTraceFile);
    const QList<QByteArray> lines = TraceFollower::LastLines(path, count);
    if (lines.isEmpty())
        Note(QString::fromLatin1(kTraceLinesNone).arg(path));
    for (const QByteArray &line : lines)
        ShowTraceLine(line);
}

// The elapsed-time indicator: on standard error, and only on a terminal.
void Session::Tick()
{
    if (!isatty(STDERR_FILENO))
        return;
    const QString seconds = QString::number(sinceSent.elapsed() / 1000.0, 'f', 1);
    fputs(QString::fromLatin1(kIndicator).arg(seconds).toUtf8().constData(), stderr);
    fflush(stderr);
    indicatorShown = true;
}

void Session::ClearIndicator()
{
    if (!indicatorShown)
        return;
    fputs(kClearLine, stderr);
    fflush(stderr);
    indicatorShown = false;
}

void Session::Print(const QByteArray &text)
{
    ClearIndicator();
    input->BeforeOutput();
    fwrite(text.constData(), 1, size_t(text.size()), stdout);
    fflush(stdout);
    input->AfterOutput();
}

void Session::Note(const QString &text)
{
    PrintError((QLatin1String(kNotePrefix) + text + QLatin1Char('\n')).toUtf8());
}

void Session::PrintError(const QByteArray &text)
{
    ClearIndicator();
    input->BeforeOutput();
    fflush(stdout);
    fwrite(text.constData(), 1, size_t(text.size()), stderr);
    fflush(stderr);
    input->AfterOutput();
}
