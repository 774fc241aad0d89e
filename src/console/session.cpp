// One run of the console. Commands are taken one at a time: the next is
// asked for only when the reply tracker says the last one has had its
// final reply. A command for several targets sends all its lines at once
// (the agent runs them side by side and queues beyond its limit); its
// replies come in any order and name no host, so each is attributed by
// the status record its run wrote. Everything happens in the event loop,
// so replies, trace lines, the agent's end and Ctrl-C are seen while a
// command waits and while the prompt shows. This file holds the start, the
// taking of commands and the output; the commands sent, the runs tracked,
// the confirmation, the recap and the interrupts have files of their own.
#include "session.h"

#include "Common/protocol.h"

#include "commands.h"
#include "hostkeyask.h"
#include "interrupts.h"
#include "lineinput.h"
#include "passwords.h"
#include "safetext.h"
#include "scriptsettings.h"
#include "statusrecords.h"
#include "tracefollower.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>
#include <QTimer>

#include <unistd.h>

namespace {

const char kSshConfigName[] = "/ssh_config";
const char kSshConfigVariable[] = "KESTRID_SSH_CONFIG";
const char kUserSshConfig[] = "/.ssh/config";
const char kNoConfig[] = "/dev/null";

const char kTraceMark[] = "trace> ";
const char kAgentMark[] = "agent: ";

const char kConnected[] = "agent connected (pid %1, port %2); output directory %3";
const char kTraceLinesNone[] = "(no trace lines in %1)";

constexpr int kKeysWordBytes = 18;

QByteArray randomWord()
{
    QByteArray bytes(kKeysWordBytes, '\0');
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), kKeysWordBytes / 4);
    return "keys-" + bytes.toHex();
}

} // namespace

Session::Session(const ConsoleSettings &settings, const Inventory &inventory, Passwords &passwords,
                 LineInput *input, bool interactive, QObject *parent)
    : QObject(parent), settings(settings), inventory(inventory), passwords(passwords), input(input),
      interactive(interactive), person(isatty(STDERR_FILENO) != 0), interrupts(new Interrupts(this)),
      follower(new TraceFollower(settings.outputDir + QLatin1Char('/') + QLatin1String(Protocol::kTraceFileName), this)),
      indicator(new QTimer(this)), keysWord(randomWord()), out(settings.json, settings.jsonLines, input), commandsFirst(settings.commands),
      pending(settings.resultDir), hosts(new HostJobs(this->settings, pending, out, this))
{
    if (settings.hostKeys == QLatin1String("ask"))
        hostKeys = std::make_unique<HostKeyAsk>(settings);
    connect(&link, &AgentLink::AgentConnected, this, &Session::Connected);
    connect(&link, &AgentLink::ConnectFailed, this, &Session::ConnectFailed);
    connect(&link, &AgentLink::StrangerRefused, this, [this](const QString &text) { out.Note(text); });
    connect(&link, &AgentLink::ReplyArrived, this, &Session::ReplyArrived);
    connect(&link, &AgentLink::AgentOutput, this,
            [this](const QByteArray &line) { out.PrintError(kAgentMark + line + '\n'); });
    connect(&link, &AgentLink::AgentEnded, this, &Session::AgentEnded);
    connect(input, &LineInput::LineRead, this, [this](const QByteArray &line) { Handle(line, false); });
    connect(input, &LineInput::InputEnded, this, &Session::InputEnded);
    connect(interrupts, &Interrupts::Interrupted, this, &Session::Interrupted);
    connect(interrupts, &Interrupts::Terminated, this, &Session::Terminated);
    connect(follower, &TraceFollower::LineWritten, this, &Session::ShowTraceLine);
    connect(indicator, &QTimer::timeout, this, &Session::Tick);
    connect(hosts, &HostJobs::AllKeptEnded, this, &Session::EndWhenAllEnded);
    connect(hosts, &HostJobs::RunSettled, this, [this](const Run &run) { installedHosts.NoteServiceRun(run); });
    connect(hosts, &HostJobs::TraceLine, this, &Session::ShowTraceLine);
    connect(hosts, &HostJobs::Done, this, [this] {
        if (state == State::Waiting)
            CommandDone();
    });
    connect(hosts, &HostJobs::Stopped, this, [this] {
        if (state == State::Stopping)
            EndWhenAllEnded();
    });
}

Session::~Session()
{
    for (QByteArray &password : givenPasswords)
        password.fill('\0');
}

// The output and private directories were checked before (privatedirs.h).
void Session::Start()
{
    // The records of this session's runs only, in its private directory.
    records = std::make_unique<StatusRecords>(settings.privateDir);
    launch.program = settings.agent;
    launch.workingDir = settings.workingDir;
    launch.outputDir = settings.outputDir;
    launch.resultDir = settings.resultDir;
    launch.statusDir = settings.privateDir;
    launch.keysWord = QString::fromLatin1(keysWord);
    launch.connectTimeoutMs = settings.connectTimeoutMs;
    // The ports, keys and jump hosts of the targets reach ssh through a
    // configuration of the console's own, which then reads the one the
    // scripts would have read.
    QString include = qEnvironmentVariable(kSshConfigVariable);
    if (include.isEmpty() && QFile::exists(QDir::homePath() + QLatin1String(kUserSshConfig)))
        include = QDir::homePath() + QLatin1String(kUserSshConfig);
    if (include == QLatin1String(kNoConfig))
        include.clear();
    if (sshConfig.Create(settings.privateDir + QLatin1String(kSshConfigName), include, inventory.ConfiguredHosts()))
        launch.sshConfig = sshConfig.Path();
    launch.settings = ScriptSettings(settings);
    launch.becomeFd = settings.becomeFd;
    if (settings.verbosity > 0)
        for (const QString &line : DescribeScriptSettings(launch.settings, launch.sshConfig))
            out.Note(line);
    hosts->SetAgent(launch, records.get());
    link.Launch(launch);
}

void Session::Connected()
{
    out.Note(QString::fromLatin1(kConnected).arg(link.Pid()).arg(link.Port()).arg(settings.outputDir));
    if (settings.followTrace)
        follower->Start();
    NextCommand();
}

void Session::ConnectFailed(const QString &message)
{
    out.Note(message);
    state = State::Ended;
    const int status = interrupted ? interruptStatus : kNoAgentStatus;
    out.PrintJsonEnd(settings.outputDir, status);
    emit Ended(status);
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
    pending.where = fromCommandLine ? QStringLiteral("--run") : input->Where();
    // Blank lines and comments are for the reader of a script.
    if (typed.trimmed().isEmpty() || typed.startsWith('#')) {
        NextCommand();
        return;
    }
    const ConsoleCommand command = ParseCommand(typed, inventory);
    // A refused line may hold a password its writer mistyped around.
    if (interactive && !fromCommandLine && !command.carriesPassword && command.type != ConsoleCommand::Type::Error)
        input->Remember(typed);
    switch (command.type) {
    case ConsoleCommand::Type::Error:
        Refuse(typed, command.error);
        return;
    case ConsoleCommand::Type::Help:
        out.PrintAside(HelpText(command.helpTopic).toUtf8());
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

void Session::InputEnded()
{
    if (state == State::Asking)
        StopAgent();
}

// A trace record on one line: what a target's output put in it (a carriage
// return, a line feed inside the record, a control sequence) shown escaped
// rather than acting on the terminal.
void Session::ShowTraceLine(const QByteArray &line)
{
    out.PrintAside(kTraceMark + SafeText(QByteArrayView(line)) + '\n');
}

void Session::ShowLastTraceLines(int count)
{
    const QString path = settings.outputDir + QLatin1Char('/') + QLatin1String(Protocol::kTraceFileName);
    const QList<QByteArray> lines = TraceFollower::LastLines(path, count);
    if (lines.isEmpty())
        out.Note(QString::fromLatin1(kTraceLinesNone).arg(path));
    for (const QByteArray &line : lines)
        ShowTraceLine(line);
}
