// One run of the console. Commands are taken one at a time: the next is
// asked for only when the reply tracker says the last one has had its
// final reply. A command for several targets sends all its lines at once
// (the agent runs them side by side and queues beyond its limit); its
// replies come in any order and name no host, so each is attributed by
// the status record its run wrote. Everything happens in the event loop,
// so replies, trace lines, the agent's end and Ctrl-C are seen while a
// command waits and while the prompt shows.
#include "session.h"

#include "commands.h"
#include "exitcodes.h"
#include "facts.h"
#include "interrupts.h"
#include "lineinput.h"
#include "passwords.h"
#include "statusrecords.h"
#include "tracefollower.h"

#include "Common/protocol.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTimer>

#include <cstdio>
#include <filesystem>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

const char kTraceFile[] = "Kestrid.trace";
// As sent and received, without their line feeds.
const QByteArray kStopLine = QByteArrayView(Protocol::WithoutLineEnd(Protocol::kStop)).toByteArray();
const QByteArray kStopped = QByteArrayView(Protocol::WithoutLineEnd(Protocol::kStopped)).toByteArray();
const char kStatusDirPattern[] = "/status-XXXXXX";
const char kSshConfigName[] = "ssh_config";
const char kSshConfigVariable[] = "KESTRID_SSH_CONFIG";
const char kUserSshConfig[] = "/.ssh/config";
const char kNoConfig[] = "/dev/null";
const char kConnectTimeoutVariable[] = "KESTRID_CONNECT_TIMEOUT";
const char kCommandTimeoutVariable[] = "KESTRID_COMMAND_TIMEOUT";
constexpr int kDefaultConnectTimeoutS = 10;
constexpr int kDefaultCommandTimeoutS = 120;

const char kSentMark[] = "-> ";
const char kReplyMark[] = "<- %1s  ";
const char kStrayMark[] = "<? %1s  ";
const char kTraceMark[] = "trace> ";
const char kAgentMark[] = "agent: ";
const char kNotePrefix[] = "kestrid-console: ";
const char kClearLine[] = "\r\033[K";
const char kProgress[] = "  %1  %2 s  waiting for %3";
const char kWaitingOne[] = "  %1 s  waiting for %2";
const char kWaitRun[] = "%1 (%2, %3)";
const char kDiscoveryLimit[] = "limit %1 s";
const char kServiceLimit[] = "limit %1 s a step";
const char kWaitReply[] = "the reply to \"%1\"";
const char kWaitStop[] = "the agent to stop (after a reboot: its shutdown checks, up to about 2 min)";

const char kConnected[] = "agent connected (pid %1, port %2); output directory %3";
const char kNoOutputDir[] = "cannot create the output directory %1: %2";
const char kNoStatusDir[] = "cannot create a status directory in %1: %2";
const char kInterrupted[] = "interrupted: sent \"i stop\"; waiting for the agent to end (Ctrl-C again kills it)";
const char kStillRunning[] = "still running: %1 (%2 s); Ctrl-C again within %3 s ends the agent and its runs";
const char kRunsOf[] = "%1 of %2";
const char kKilled[] = "killed the agent (pid %1)";
const char kCancelled[] = "cancelled; nothing sent";
const char kNotRemoved[] = "not confirmed; nothing sent";
const char kNoPasswordHere[] = "--run: a line that carries a password cannot come from the command line; nothing sent";
const char kNoTarget[] =
    "the agent asks for the target's description; no target was described to this agent, "
    "so it gets the bare answer";
const char kRemovalList[] = "remove acts on every target described in this session (%1):";
const char kRemovalTarget[] = "  %1";
const char kRemovalService[] = "  %1, service %2";
const char kRemovalRaw[] = "  a target described by a raw line";
const char kRemovalReboot[] = "then reboots the target after %1 s%2";
const char kRemovalMessage[] = " with the message \"%1\"";
const char kRemovalQuestion[] = "Remove?";
const char kCrashed[] = "the agent crashed (killed by signal %1)";
const char kEndedWith[] = "the agent ended with status %1";
const char kEndedEarly[] = "the agent ended (status %1) while \"%2\" waited for its final reply";
const char kEndedUnasked[] = "the agent ended (status %1) without being asked to stop";
const char kFailedCount[] = "%1 command(s) reported a failure:";
const char kFailure[] = "  %1: %2 -> %3";
const char kStoppedAt[] = "stopped at %1; %2 line(s) not run; --keep-going runs them";
const char kStoppedAtLast[] = "stopped at %1";
const char kStoppedByStop[] = "stopped at %1 by \"stop\"; %2 line(s) not run";
const char kTraceLinesNone[] = "(no trace lines in %1)";
const char kPasswordFor[] = "%1@%2";
const char kPasswordForMany[] = "%1 on %2 hosts";
const char kResultSuffix[] = ".xml";

constexpr int kTickMs = 100;
constexpr int kSecondInterruptMs = 3000;
constexpr int kKeysWordBytes = 18;
// The fields of a raw request that names its target (the password may be
// empty, an install's service arguments may be none).
constexpr int kRawDiscoveryFields = 5;
constexpr int kRawInstallFields = 10;

// The replies that end a script run, by the step of its status record.
struct RunReply {
    std::string_view head;
    const char *step;
};
const RunReply kRunReplies[] = {
    {Protocol::Head(Protocol::kDiscoveryFinished), "discovery"},
    {Protocol::Head(Protocol::kInstallFinished), "install"},
    {Protocol::Head(Protocol::kRemovalFinished), "remove"},
    {Protocol::Head(Protocol::kRebootFinished), "reboot"},
};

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

QByteArray stepOfReply(const QByteArray &reply)
{
    for (const RunReply &entry : kRunReplies)
        if (reply.startsWith(QByteArrayView(entry.head)))
            return entry.step;
    return QByteArray();
}

int seconds(const char *variable, int fallback)
{
    bool ok = false;
    const int value = qEnvironmentVariableIntValue(variable, &ok);
    return ok && value > 0 ? value : fallback;
}

// The time limit of a run's step, as the scripts bound it.
QString limitOf(const QByteArray &step)
{
    const int connect = seconds(kConnectTimeoutVariable, kDefaultConnectTimeoutS);
    const int command = seconds(kCommandTimeoutVariable, kDefaultCommandTimeoutS);
    if (step == "discovery")
        return QString::fromLatin1(kDiscoveryLimit).arg(3 * connect + command);
    return QString::fromLatin1(kServiceLimit).arg(command);
}

QByteArray randomWord()
{
    QByteArray bytes(kKeysWordBytes, '\0');
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), kKeysWordBytes / 4);
    return "keys-" + bytes.toHex();
}

int terminalWidth()
{
    winsize size {};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

} // namespace

Session::Session(const ConsoleSettings &settings, const Inventory &inventory, Passwords &passwords,
                 LineInput *input, bool interactive, QObject *parent)
    : QObject(parent), settings(settings), inventory(inventory), passwords(passwords), input(input),
      interactive(interactive), person(isatty(STDERR_FILENO) != 0), interrupts(new Interrupts(this)),
      follower(new TraceFollower(settings.outputDir + QLatin1Char('/') + QLatin1String(kTraceFile), this)),
      indicator(new QTimer(this)), keysWord(randomWord()), commandsFirst(settings.commands)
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

Session::~Session() = default;

void Session::Start()
{
    std::error_code error;
    std::filesystem::create_directories(QFile::encodeName(settings.outputDir).toStdString(), error);
    if (error) {
        Note(QString::fromLatin1(kNoOutputDir).arg(settings.outputDir, QString::fromStdString(error.message())));
        emit Ended(kUsageStatus);
        return;
    }
    // The records of this session's runs only, removed with it.
    statusDir = std::make_unique<QTemporaryDir>(settings.outputDir + QLatin1String(kStatusDirPattern));
    if (!statusDir->isValid()) {
        Note(QString::fromLatin1(kNoStatusDir).arg(settings.outputDir, statusDir->errorString()));
        emit Ended(kUsageStatus);
        return;
    }
    records = std::make_unique<StatusRecords>(statusDir->path());
    AgentLaunch launch;
    launch.program = settings.agent;
    launch.workingDir = settings.workingDir;
    launch.outputDir = settings.outputDir;
    launch.resultDir = settings.resultDir;
    launch.statusDir = statusDir->path();
    launch.keysWord = QString::fromLatin1(keysWord);
    launch.connectTimeoutMs = settings.connectTimeoutMs;
    if (inventory.NeedsSshConfig()) {
        // The inventory's ports reach ssh through a configuration of its own,
        // which then reads the one the scripts would have read.
        QString include = qEnvironmentVariable(kSshConfigVariable);
        if (include.isEmpty() && QFile::exists(QDir::homePath() + QLatin1String(kUserSshConfig)))
            include = QDir::homePath() + QLatin1String(kUserSshConfig);
        if (include == QLatin1String(kNoConfig))
            include.clear();
        QFile config(statusDir->filePath(QString::fromLatin1(kSshConfigName)));
        if (config.open(QIODevice::WriteOnly) && config.write(inventory.SshConfig(include)) >= 0)
            launch.sshConfig = config.fileName();
    }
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
    const ConsoleCommand command = ParseCommand(typed, inventory);
    if (interactive && !fromCommandLine && !command.carriesPassword)
        input->Remember(typed);
    switch (command.type) {
    case ConsoleCommand::Type::Error:
        Refuse(typed, command.error);
        return;
    case ConsoleCommand::Type::Help:
        Print(HelpText(command.helpTopic).toUtf8());
        NextCommand();
        return;
    case ConsoleCommand::Type::Trace:
        ShowLastTraceLines(command.traceLines);
        NextCommand();
        return;
    case ConsoleCommand::Type::Quit:
        StopAgent();
        return;
    case ConsoleCommand::Type::Protocol:
        break;
    }
    SendCommand(command, typed, fromCommandLine);
}

// A protocol command: the passwords it needs (one for each user of its
// targets), then its lines, all at once.
void Session::SendCommand(const ConsoleCommand &command, const QByteArray &typed, bool fromCommandLine)
{
    if (fromCommandLine && command.carriesPassword) {
        Refuse(typed, QString::fromLatin1(kNoPasswordHere));
        return;
    }
    if (CommandKindOf(command.head) == CommandKind::Removal && !ConfirmRemoval(command)) {
        Note(QString::fromLatin1(kNotRemoved));
        NextCommand();
        return;
    }
    QMap<QByteArray, QByteArray> passwordOf;
    if (!AskPasswords(command, typed, &passwordOf))
        return;

    pendingTyped = ShownLine(typed);
    pendingFailures.clear();
    runs.clear();
    if (command.targets.isEmpty()) {
        runs = RunsOfLine(command.head);
        Send(command.head);
    }
    for (const Target &target : command.targets) {
        QByteArray password = passwordOf.value(target.user);
        // The install's password field lies inside its line, where it cannot be empty.
        if (password.isEmpty() && !command.tail.isEmpty() && PasswordNeedOf(command, target) != PasswordNeed::None)
            password = keysWord;
        QByteArray line = ProtocolLine(command, &target, password);
        password.fill('\0');
        runs << Run{target, command.step};
        described << target;
        Send(line);
        line.fill('\0'); // kept no longer than it takes to send
    }
    for (QByteArray &password : passwordOf)
        password.fill('\0');
    sinceSent.start();
    state = State::Waiting;
    indicator->start(kTickMs);
}

// The password of each user of the command's targets, asked once. False
// when the user cancelled or the password cannot be carried: the command
// is then done with.
bool Session::AskPasswords(const ConsoleCommand &command, const QByteArray &typed,
                           QMap<QByteArray, QByteArray> *passwordOf)
{
    for (const Target &target : command.targets) {
        if (PasswordNeedOf(command, target) == PasswordNeed::None || passwordOf->contains(target.user))
            continue;
        QList<QByteArray> hosts;
        for (const Target &other : command.targets)
            if (other.user == target.user && PasswordNeedOf(command, other) != PasswordNeed::None)
                hosts << other.ProtocolAddress();
        const QString login = hosts.size() == 1
            ? QString::fromLatin1(kPasswordFor).arg(QString::fromUtf8(target.user), QString::fromUtf8(hosts.first()))
            : QString::fromLatin1(kPasswordForMany).arg(QString::fromUtf8(target.user)).arg(hosts.size());
        std::optional<QByteArray> given = passwords.For(login.toUtf8(), true);
        interrupts->Discard(); // a Ctrl-C that cancelled the prompt is spent
        const QString problem = given ? PasswordProblem(*given) : QString();
        if (given && problem.isEmpty()) {
            passwordOf->insert(target.user, *given);
            given->fill('\0');
            continue;
        }
        for (QByteArray &password : *passwordOf)
            password.fill('\0');
        if (!given) {
            Note(QString::fromLatin1(kCancelled));
            NextCommand();
        } else {
            given->fill('\0');
            Refuse(typed, problem);
        }
        return false;
    }
    return true;
}

// The runs a raw line starts: a request names its target as the friendly
// forms do; a removal acts on every described target, then the reboot.
QList<Run> Session::RunsOfLine(const QByteArray &line)
{
    QList<Run> started;
    const CommandKind kind = CommandKindOf(line);
    const QList<QByteArray> fields = line.simplified().split(' ');
    if ((kind == CommandKind::Discovery && fields.size() >= kRawDiscoveryFields)
        || (kind == CommandKind::Install && fields.size() >= kRawInstallFields)) {
        Target target;
        target.name = fields.value(2);
        target.address = fields.value(3);
        target.user = fields.value(4);
        started << Run{target, kind == CommandKind::Discovery ? "discovery" : "install"};
        described << target;
    } else if (kind == CommandKind::Removal) {
        for (const Target &target : described)
            started << Run{target, "remove"};
        if (fields.value(2) == "1" && !described.isEmpty())
            started << Run{described.last(), "reboot"};
    }
    return started;
}

// On a terminal, what a removal acts on is shown and confirmed first.
bool Session::ConfirmRemoval(const ConsoleCommand &command)
{
    QStringList lines;
    const int count = qMax(tracker.DescribedTargets(), int(described.size()));
    lines << QString::fromLatin1(kRemovalList).arg(count);
    for (const Target &target : described)
        lines << QString::fromLatin1(kRemovalTarget).arg(QString::fromUtf8(target.Login()));
    for (int i = int(described.size()); i < count; ++i)
        lines << QString::fromLatin1(kRemovalRaw);
    const QList<QByteArray> fields = command.head.split(' ');
    if (fields.value(2) == "1") {
        const QByteArray message = fields.mid(4).join(' ');
        lines << QString::fromLatin1(kRemovalReboot)
                     .arg(QString::fromUtf8(fields.value(3)),
                          message.isEmpty() ? QString() : QString::fromLatin1(kRemovalMessage).arg(QString::fromUtf8(message)));
    }
    Note(lines.join(QLatin1Char('\n')));
    if (command.confirmed || settings.yes || !isatty(STDIN_FILENO))
        return true;
    const bool yes = ConfirmOnTerminal(QString::fromLatin1(kRemovalQuestion));
    interrupts->Discard();
    return yes;
}

void Session::Refuse(const QByteArray &typed, const QString &error)
{
    Note(error);
    if (!interactive) {
        failures << QString::fromLatin1(kFailure).arg(pendingWhere, QString::fromUtf8(ShownLine(typed)), error);
        if (!settings.keepGoing) {
            StopAtFailure();
            return;
        }
    }
    NextCommand();
}

void Session::Send(const QByteArray &line)
{
    PrintHuman(kSentMark + ShownLine(line) + '\n');
    tracker.Sent(line);
    link.Send(line);
}

void Session::ReplyArrived(const QByteArray &reply)
{
    if (settings.followTrace)
        follower->CatchUp();
    const double elapsed = sinceSent.elapsed() / 1000.0;
    ReplyTracker::Outcome outcome = ReplyTracker::Outcome::Unexpected;
    if (state == State::Waiting)
        outcome = tracker.Take(reply);
    else if (state == State::Stopping && reply == kStopped)
        outcome = ReplyTracker::Outcome::Final;
    // While the agent stops, the runs it ends still answer.
    Run *run = outcome != ReplyTracker::Outcome::Unexpected || state == State::Stopping ? Attribute(reply) : nullptr;
    const char *mark = outcome == ReplyTracker::Outcome::Unexpected && !run ? kStrayMark : kReplyMark;
    // An echoed line may be a mistyped one that holds a password.
    const qsizetype echo = EchoStart(reply);
    const QByteArray shown = echo < 0 ? reply : reply.left(echo) + ShownLine(reply.mid(echo));
    PrintHuman(QString::fromLatin1(mark).arg(elapsed, 0, 'f', 3).toUtf8() + shown + '\n');
    if (run) {
        run->seconds = elapsed;
        if (settings.json)
            Print(RunJson(*run) + '\n');
        else
            Print(RunDetail(*run).toUtf8());
    } else if (settings.json) {
        Print(ReplyJson(shown, elapsed) + '\n');
    }
    if (state != State::Waiting || outcome == ReplyTracker::Outcome::Unexpected)
        return;
    if (ReplyReportsFailure(reply))
        pendingFailures << shown;
    if (outcome == ReplyTracker::Outcome::HostInfoWanted)
        AnswerHostInfoRequest();
    else if (outcome == ReplyTracker::Outcome::Final)
        CommandDone();
}

// Whose run a reply ends: the one its status record names, else (a run
// that wrote none, as one whose script could not start) the earliest of
// its kind still waiting.
Run *Session::Attribute(const QByteArray &reply)
{
    const QByteArray step = stepOfReply(reply);
    const int code = ReplyCode(reply);
    if (step.isEmpty() || code < 0)
        return nullptr;
    QList<QByteArray> logins;
    Run *earliest = nullptr;
    for (Run &run : runs) {
        if (run.done || run.step != step)
            continue;
        logins << run.target.user + '@' + run.target.ProtocolAddress();
        if (!earliest)
            earliest = &run;
    }
    if (!earliest)
        return nullptr;
    Run *chosen = earliest;
    const std::optional<StatusRecord> record = records->Take(step, code, logins);
    if (record) {
        for (Run &run : runs)
            if (!run.done && run.step == step && run.target.user + '@' + run.target.ProtocolAddress() == record->login) {
                chosen = &run;
                break;
            }
        chosen->reason = record->reason;
        if (!record->port.isEmpty() && chosen->target.port.isEmpty() && record->port != "22")
            chosen->target.port = record->port;
    } else {
        chosen->attributed = logins.size() == 1;
        chosen->reason = ReplyWords(reply);
        chosen->agentsOwn = !chosen->reason.isEmpty();
    }
    chosen->done = true;
    chosen->reply = reply;
    chosen->code = code;
    if (step == "discovery" && code == 0) {
        chosen->resultPath = settings.resultDir + QLatin1Char('/') + QString::fromUtf8(chosen->target.ProtocolAddress())
                             + QLatin1String(kResultSuffix);
        QString error;
        chosen->facts = ReadFacts(chosen->resultPath, &error);
    }
    return chosen;
}

void Session::CommandDone()
{
    ClearIndicator();
    indicator->stop();
    if (tracker.Kind() == CommandKind::Stop) {
        state = State::Stopping; // the agent ends now
        const int left = int(commandsFirst.size()) + input->LinesLeft();
        if (!interactive && left > 0)
            Note(QString::fromLatin1(kStoppedByStop).arg(pendingWhere).arg(left));
        return;
    }
    if (runs.size() > 1)
        PrintHuman(RunTable(runs).toUtf8());
    else if (runs.size() == 1 && runs.first().step == "discovery" && runs.first().code == 0)
        PrintHuman(FactsTable(runs.first().resultPath).toUtf8());
    runs.clear();
    if (!pendingFailures.isEmpty()) {
        failures << QString::fromLatin1(kFailure).arg(pendingWhere, QString::fromUtf8(pendingTyped),
                                                       QString::fromUtf8(pendingFailures.join(" | ")));
        if (!interactive && !settings.keepGoing) {
            StopAtFailure();
            return;
        }
    }
    NextCommand();
}

// A script stops at its first failure, and says so.
void Session::StopAtFailure()
{
    const int left = int(commandsFirst.size()) + input->LinesLeft();
    if (left > 0)
        Note(QString::fromLatin1(kStoppedAt).arg(pendingWhere).arg(left));
    else
        Note(QString::fromLatin1(kStoppedAtLast).arg(pendingWhere));
    StopAgent();
}

void Session::AnswerHostInfoRequest()
{
    // The agent asks only while it knows no target, and every target it
    // knows was described by this console: there is none to give.
    Note(QString::fromLatin1(kNoTarget));
    const QByteArray answer = NoTargetDescription();
    PrintHuman(kSentMark + answer + '\n');
    link.Send(answer);
    tracker.DescriptionSent();
}

void Session::StopAgent()
{
    state = State::Stopping;
    PrintHuman(QByteArray(kSentMark) + kStopLine + '\n');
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
        // A person's first Ctrl-C only says what runs; a second one soon
        // after ends the agent and its runs.
        if (person && !(sinceInterrupt.isValid() && sinceInterrupt.elapsed() < kSecondInterruptMs)) {
            sinceInterrupt.start();
            Note(QString::fromLatin1(kStillRunning)
                     .arg(StillRunning(), QString::number(sinceSent.elapsed() / 1000.0, 'f', 1))
                     .arg(kSecondInterruptMs / 1000));
            return;
        }
        break;
    case State::Ended:
        return;
    }
    interrupted = true;
    Note(QString::fromLatin1(kInterrupted));
    StopAgent();
}

QString Session::StillRunning() const
{
    QMap<QByteArray, QStringList> waiting;
    for (const Run &run : runs)
        if (!run.done)
            waiting[run.step] << QString::fromUtf8(run.target.Login());
    if (waiting.isEmpty())
        return QString::fromLatin1(kWaitReply).arg(QString::fromUtf8(pendingTyped));
    QStringList parts;
    for (auto step = waiting.cbegin(); step != waiting.cend(); ++step)
        parts << QString::fromLatin1(kRunsOf).arg(QString::fromUtf8(step.key()), step.value().join(QLatin1String(", ")));
    return parts.join(QLatin1String("; "));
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
    const QByteArray text = kTraceMark + readable(line) + '\n';
    if (settings.json)
        PrintError(text);
    else
        Print(text);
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

QString Session::WaitingFor() const
{
    if (state == State::Stopping)
        return QString::fromLatin1(kWaitStop);
    for (const Run &run : runs)
        if (!run.done)
            return QString::fromLatin1(kWaitRun).arg(QString::fromUtf8(run.target.Login()),
                                                     QString::fromUtf8(run.step), limitOf(run.step));
    return QString::fromLatin1(kWaitReply).arg(QString::fromUtf8(pendingTyped));
}

// The progress line: on standard error, and only on a terminal.
void Session::Tick()
{
    if (!person)
        return;
    const QString seconds = QString::number(sinceSent.elapsed() / 1000.0, 'f', 1);
    const QString line = runs.isEmpty() || state == State::Stopping
        ? QString::fromLatin1(kWaitingOne).arg(seconds, WaitingFor())
        : QString::fromLatin1(kProgress).arg(RunCounts(runs), seconds, WaitingFor());
    const QString fitted = line.left(terminalWidth() - 1);
    fputs((QLatin1String(kClearLine) + fitted).toUtf8().constData(), stderr);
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

// What only people read: left out of the JSON output.
void Session::PrintHuman(const QByteArray &text)
{
    if (!settings.json)
        Print(text);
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
