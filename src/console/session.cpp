// One run of the console, the conductor of the objects that do its parts.
// Commands are taken one at a time: the next is asked for only when the
// reply tracker says the last one has had its final reply. A command for
// several targets sends all its lines at once (the agent runs them side by
// side and queues beyond its limit); its replies come in any order and
// name no host, so each is attributed by the status record its run wrote.
// An install's and a removal's hosts each run in an agent of their own
// (hostjobs.h). Everything happens in the event loop, so replies, trace
// lines, the agent's end and Ctrl-C are seen while a command waits and
// while the prompt shows. In this file, in turn: the start and the taking
// of commands; the commands sent (the passwords a command needs, then its
// lines, the runs each starts, the answer to the agent's question for a
// target, and the stop); the replies, each shown and the run it ends
// found; the end of a command (its table of runs and its failures handed
// to the recap, a script's stop at its first one, and the status the
// console ends with); and what Ctrl-C does by the state of the session.
#include "session.h"

#include "Common/protocol.h"

#include "commands.h"
#include "hostkeyask.h"
#include "hostoutcome.h"
#include "interrupts.h"
#include "lineinput.h"
#include "loginpasswords.h"
#include "passwords.h"
#include "removalconfirm.h"
#include "safetext.h"
#include "sessionlaunch.h"
#include "statusrecords.h"
#include "tracefollower.h"

#include <QTimer>

#include <unistd.h>

namespace {

const char kTraceMark[] = "trace> ";
const char kTraceLinesNone[] = "(no trace lines in %1)";

const char kSentMark[] = "-> ";
const char kCancelled[] = "cancelled; nothing sent";
const char kNotRemoved[] = "not confirmed; nothing sent";
const char kNoPasswordHere[] = "--run: a line that carries a password cannot come from the command line; nothing sent";
const char kNoTarget[] =
    "the agent asks for the target's description; no target was described to this agent, "
    "so it gets the bare answer";
const char kThisMachine[] =
    "%1 is this machine to the scripts (they are given 127.0.0.1, ::1 or localhost): its discovery runs here "
    "without a login; no password sent";
const char kNothingInstalled[] =
    "remove: this session installed on no host, so there is nothing it knows to remove; "
    "remove SERVICE TARGETS names the service and the hosts; nothing sent";

constexpr int kTickMs = 100;

// As received, without its line feed.
const QByteArray kStopped = QByteArrayView(Protocol::WithoutLineEnd(Protocol::kStopped)).toByteArray();

const char kReplyMark[] = "<- %1s  ";
const char kStrayMark[] = "<? %1s  ";

const char kStoppedAt[] = "stopped at %1; %2 line(s) not run; --keep-going runs them";
const char kStoppedAtLast[] = "stopped at %1";
const char kStoppedByStop[] = "stopped at %1 by \"stop\"; %2 line(s) not run";

const char kInterrupted[] = "interrupted: sent \"i stop\"; waiting for the agent to end (Ctrl-C again kills it)";
const char kStillRunning[] = "still running: %1 (%2 s); Ctrl-C again within %3 s ends the agent and its runs";
const char kKilled[] = "killed the agent (pid %1)";
const char kTerminated[] = "ended by signal %1: sent \"i stop\"; waiting for the agent to end (the signal again kills it)";

constexpr int kSecondInterruptMs = 3000;

} // namespace

Session::Session(const ConsoleSettings &settings, const Inventory &inventory, Passwords &passwords,
                 LineInput *input, bool interactive, QObject *parent)
    : QObject(parent), settings(settings), inventory(inventory), passwords(passwords), input(input),
      interactive(interactive), person(isatty(STDERR_FILENO) != 0), interrupts(new Interrupts(this)),
      follower(new TraceFollower(settings.outputDir + QLatin1Char('/') + QLatin1String(Protocol::kTraceFileName), this)),
      indicator(new QTimer(this)), keysWord(RandomKeysWord()), out(settings.json, settings.jsonLines, input),
      agent(this->settings, out),
      commandsFirst(settings.commands), pending(settings.resultDir), hosts(new HostJobs(this->settings, pending, out, this)),
      loginPasswords(passwords, interrupts), recap(this->settings, out)
{
    if (settings.hostKeys == QLatin1String("ask"))
        hostKeys = std::make_unique<HostKeyAsk>(settings);
    connect(&agent, &MainAgent::Connected, this, &Session::Connected);
    connect(&agent, &MainAgent::ConnectFailed, this, &Session::ConnectFailed);
    connect(&agent, &MainAgent::ReplyArrived, this, &Session::TakeReply);
    connect(&agent, &MainAgent::Ended, this, &Session::EndWhenAllEnded);
    connect(input, &LineInput::LineRead, this, [this](const QByteArray &line) { Handle(line, false); });
    connect(input, &LineInput::InputEnded, this, &Session::EndOfInput);
    connect(interrupts, &Interrupts::Interrupted, this, &Session::Interrupt);
    connect(interrupts, &Interrupts::Terminated, this, &Session::Terminate);
    connect(follower, &TraceFollower::LineWritten, this, &Session::ShowTraceLine);
    connect(indicator, &QTimer::timeout, this, &Session::Tick);
    connect(hosts, &HostJobs::AllKeptEnded, this, &Session::EndWhenAllEnded);
    connect(hosts, &HostJobs::RunSettled, this, [this](const Run &run) { installedHosts.NoteServiceRun(run); });
    connect(hosts, &HostJobs::TraceLine, this, &Session::ShowTraceLine);
    connect(hosts, &HostJobs::AllDone, this, [this] {
        if (state == State::Waiting)
            CommandDone();
    });
    connect(hosts, &HostJobs::AllStopped, this, [this] {
        if (state == State::Stopping)
            EndWhenAllEnded();
    });
}

Session::~Session() = default;

// The output and private directories were checked before (privatedirs.h).
void Session::Start()
{
    // The records of this session's runs only, in its private directory.
    records = std::make_unique<StatusRecords>(settings.privateDir);
    hosts->SetAgent(agent.Prepare(inventory, keysWord, &sshConfig), records.get(), &sshConfig);
    agent.Launch();
}

void Session::Connected()
{
    if (settings.followTrace)
        follower->Start();
    NextCommand();
}

void Session::ConnectFailed()
{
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

void Session::EndOfInput()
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

// A protocol command: the passwords it needs (one for each user of its
// targets), then its lines: a discovery's in the session's agent, at most
// --forks at a time; an install's and a removal's one host each in an
// agent of its own (see hostrun.h), in batches of --serial.
void Session::SendCommand(const ConsoleCommand &given, const QByteArray &typed, bool fromCommandLine)
{
    if (fromCommandLine && given.carriesPassword) {
        Refuse(typed, QString::fromLatin1(kNoPasswordHere));
        return;
    }
    ConsoleCommand command = given;
    if (command.eachHost) {
        installedHosts.BeginRemoval(command);
        command.targets.clear();
        for (const InstalledHosts::Host &host : installedHosts.Removing())
            command.targets << host.target;
        if (command.targets.isEmpty()) {
            Refuse(typed, QString::fromLatin1(kNothingInstalled));
            return;
        }
    }
    if (Protocol::RowOf(CommandKindOf(command.head)).actsOnDescribed) {
        QString refusal;
        if (!ConfirmRemoval(command, installedHosts.Removing(), tracker.DescribedTargets(), described, settings, out,
                            interrupts, &refusal)) {
            if (!refusal.isEmpty()) {
                Refuse(typed, refusal);
                return;
            }
            out.Note(QString::fromLatin1(kNotRemoved));
            NextCommand();
            return;
        }
    }
    if (hostKeys) {
        const QString problem = hostKeys->Check(command.targets, [this](const QString &text) { out.Note(text); });
        interrupts->Discard();
        if (!problem.isEmpty()) {
            Refuse(typed, problem);
            return;
        }
    }
    QMap<QByteArray, QByteArray> passwordOf;
    if (!AskPasswords(command, typed, &passwordOf))
        return;
    sshConfig.Add(command.targets);

    pending.Begin(ShownLine(typed));
    state = State::Waiting;
    indicator->start(kTickMs);
    if (command.targets.isEmpty()) {
        pending.runs = RunsOfLine(command.head);
        Send(command.head);
    } else {
        for (const Target &target : command.targets)
            if (PasswordNeedOf(command, target) == PasswordNeed::None)
                out.Note(QString::fromLatin1(kThisMachine).arg(QString::fromUtf8(target.user + '@' + target.ProtocolAddress())));
        StartHostRuns(command, passwordOf);
    }
    for (QByteArray &password : passwordOf)
        password.fill('\0');
}

void Session::StartHostRuns(const ConsoleCommand &command, const QMap<QByteArray, QByteArray> &passwordOf)
{
    const bool removal = command.eachHost;
    const QList<QByteArray> tail = command.tail.split(' ');
    installedHosts.BeginInstall(removal ? QByteArray() : tail.value(0), removal ? QByteArray() : tail.value(1));
    QList<HostJobs::Job> jobs;
    for (qsizetype i = 0; i < command.targets.size(); ++i) {
        const Target &target = command.targets.at(i);
        QByteArray password = passwordOf.value(target.user);
        // The password field lies inside the line, where it cannot be empty.
        if (password.isEmpty())
            password = keysWord;
        HostJobs::Job job;
        job.target = target;
        if (removal) {
            const InstalledHosts::Host &host = installedHosts.Removing().at(i);
            job.line = command.head;
            job.description = DescriptionLine(target, password, host.exe, host.service);
            job.keptLine = job.description;
            Run run{target, "remove"};
            run.rebootAsked = command.reboot;
            pending.runs << run;
            if (command.reboot) {
                job.rebootLine = RebootLine(command);
                job.password = passwordOf.value(target.user);
            }
        } else if (command.step == "discovery") {
            // Its password field may be empty.
            job.line = ProtocolLine(command, &target, passwordOf.value(target.user));
            job.keptLine = job.line;
            pending.runs << Run{target, command.step};
        } else {
            job.line = ProtocolLine(command, &target, password);
            job.keptLine = job.line;
            job.carriesFiles = command.carriesFiles;
            Run run{target, command.step};
            run.verb = tail.value(2);
            pending.runs << run;
        }
        password.fill('\0');
        jobs << job;
    }
    // Discoveries change nothing: they are not batched.
    hosts->Begin(jobs, settings.serial > 0 && command.step != "discovery" ? qMin(settings.serial, int(jobs.size()))
                                                                          : int(jobs.size()));
}

// The password of each user of the command's targets, asked once. False
// when the user cancelled or the password cannot be carried: the command
// is then done with.
bool Session::AskPasswords(const ConsoleCommand &command, const QByteArray &typed,
                           QMap<QByteArray, QByteArray> *passwordOf)
{
    QString problem;
    switch (loginPasswords.Ask(command, passwordOf, &problem)) {
    case LoginPasswords::Outcome::Given:
        return true;
    case LoginPasswords::Outcome::Cancelled:
        out.Note(QString::fromLatin1(kCancelled));
        NextCommand();
        return false;
    case LoginPasswords::Outcome::Refused:
        Refuse(typed, problem);
        return false;
    }
    return false;
}

// The runs a raw line starts: a request names its target as the friendly
// forms do; a removal acts on every described target, then the reboot.
QList<Run> Session::RunsOfLine(const QByteArray &line)
{
    QList<Run> started;
    const CommandKind kind = CommandKindOf(line);
    const Protocol::CommandRow &row = Protocol::RowOf(kind);
    const QByteArrayList steps = RunStepsOf(kind);
    const QList<QByteArray> fields = line.simplified().split(' ');
    if (row.targetFields > 0 && fields.size() >= row.targetFields) {
        Target target;
        target.name = fields.value(2);
        target.address = fields.value(3);
        target.user = fields.value(4);
        started << Run{target, steps.value(0)};
        described << target;
    } else if (row.actsOnDescribed) {
        for (const Target &target : described)
            started << Run{target, steps.value(0)};
        if (fields.value(row.afterField) == "1" && !described.isEmpty())
            started << Run{described.last(), steps.value(1)};
    }
    return started;
}

void Session::Send(const QByteArray &line)
{
    out.PrintHuman(kSentMark + ShownLine(line) + '\n');
    tracker.Sent(line);
    agent.Send(line);
}

void Session::AnswerHostInfoRequest()
{
    // The agent asks only while it knows no target, and every target it
    // knows was described by this console: there is none to give.
    out.Note(QString::fromLatin1(kNoTarget));
    const QByteArray answer = NoTargetDescription();
    out.PrintHuman(kSentMark + answer + '\n');
    agent.Send(answer);
    tracker.DescriptionSent();
}

void Session::StopAgent()
{
    // An interrupted command's runs keep counting from their start.
    const bool commandPending = state == State::Waiting;
    state = State::Stopping;
    hosts->StopHosts();
    agent.Stop();
    if (!commandPending)
        pending.sinceSent.start();
    indicator->start(kTickMs);
}

void Session::TakeReply(const QByteArray &reply)
{
    if (settings.followTrace)
        follower->CatchUp();
    const double elapsed = pending.sinceSent.elapsed() / 1000.0;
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
    out.PrintHuman(QString::fromLatin1(mark).arg(elapsed, 0, 'f', 3).toUtf8() + shown + '\n');
    if (run) {
        run->seconds = elapsed;
        if (settings.json)
            out.PrintJson(RunJson(*run));
        else
            out.Print(RunDetail(*run).toUtf8());
    } else if (settings.json) {
        out.PrintJson(ReplyJson(shown, elapsed));
    }
    if (state != State::Waiting || outcome == ReplyTracker::Outcome::Unexpected)
        return;
    if (ReplyReportsFailure(reply))
        pending.failures << shown;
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
    const QByteArray step = StepOfReply(reply);
    const int code = ReplyCode(reply);
    if (step.isEmpty() || code < 0)
        return nullptr;
    QList<QByteArray> logins;
    Run *earliest = nullptr;
    for (Run &run : pending.runs) {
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
    if (record)
        for (Run &run : pending.runs)
            if (!run.done && run.step == step && run.target.user + '@' + run.target.ProtocolAddress() == record->login) {
                chosen = &run;
                break;
            }
    pending.Settle(chosen, reply, record, logins.size() == 1);
    return chosen;
}

// The progress line: on standard error, and only on a terminal.
void Session::Tick()
{
    if (!person)
        return;
    out.ShowProgress(pending.ProgressLine(state == State::Stopping));
}

void Session::Refuse(const QByteArray &typed, const QString &error)
{
    out.Note(error);
    if (!interactive) {
        recap.AddFailure(pending.where, QString::fromUtf8(ShownLine(typed)), error);
        if (!settings.keepGoing) {
            StopAtFailure();
            return;
        }
    }
    NextCommand();
}

void Session::CommandDone()
{
    out.ClearProgress();
    indicator->stop();
    if (Protocol::RowOf(tracker.Kind()).endsAgent) {
        state = State::Stopping; // the agent ends now
        const int left = int(commandsFirst.size()) + input->LinesLeft();
        if (!interactive && left > 0)
            out.Note(QString::fromLatin1(kStoppedByStop).arg(pending.where).arg(left));
        return;
    }
    if (pending.runs.size() > 1 || (!hosts->IsEmpty() && !pending.runs.isEmpty() && pending.runs.first().step != "discovery"))
        recap.ShowHosts(pending.typed, pending.runs);
    else if (pending.runs.size() == 1 && pending.runs.first().step == "discovery" && pending.runs.first().code == 0)
        out.PrintHuman(FactsTable(pending.runs.first().resultPath).toUtf8());
    recap.AddRuns(pending.runs);
    pending.runs.clear();
    hosts->Clear();
    if (!pending.failures.isEmpty()) {
        recap.AddFailure(pending.where, QString::fromUtf8(pending.typed), QString::fromUtf8(pending.failures.join(" | ")));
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
        out.Note(QString::fromLatin1(kStoppedAt).arg(pending.where).arg(left));
    else
        out.Note(QString::fromLatin1(kStoppedAtLast).arg(pending.where));
    StopAgent();
}

// The session ends when its agent and every host's agent have ended, with
// the recap of a command cut short.
void Session::EndWhenAllEnded()
{
    if (!agent.HasEnded() || state == State::Ended)
        return;
    if (hosts->StopRunning())
        return;
    if (settings.followTrace)
        follower->CatchUp();
    out.ClearProgress();
    indicator->stop();
    recap.AddRuns(pending.runs);
    const int result = FinalStatus();
    if (!pending.runs.isEmpty())
        recap.ShowHosts(pending.typed, pending.runs);
    recap.ShowSummary();
    out.PrintJsonEnd(settings.outputDir, result);
    state = State::Ended;
    emit Ended(result);
}

// The agent's end decides first, then what the commands reported: in a
// script only, since a person has seen each reply.
int Session::FinalStatus()
{
    if (killed)
        return interruptStatus;
    const std::optional<QByteArray> waiting =
        state == State::Waiting ? std::optional<QByteArray>(pending.typed) : std::nullopt;
    if (const std::optional<int> status = agent.EndStatus(state == State::Stopping, waiting))
        return *status;
    if (interrupted)
        return interruptStatus;
    return recap.Status(!interactive);
}

void Session::Interrupt()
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
        agent.Kill();
        return;
    case State::Stopping:
        killed = true;
        agent.Kill();
        hosts->KillHosts();
        out.Note(QString::fromLatin1(kKilled).arg(agent.Pid()));
        return;
    case State::Waiting:
        // A person's first Ctrl-C only says what runs; a second one soon
        // after ends the agent and its runs.
        if (person && !(sinceInterrupt.isValid() && sinceInterrupt.elapsed() < kSecondInterruptMs)) {
            sinceInterrupt.start();
            out.Note(QString::fromLatin1(kStillRunning)
                     .arg(pending.StillRunning(), QString::number(pending.sinceSent.elapsed() / 1000.0, 'f', 1))
                     .arg(kSecondInterruptMs / 1000));
            return;
        }
        break;
    case State::Ended:
        return;
    }
    interrupted = true;
    out.Note(QString::fromLatin1(kInterrupted));
    StopAgent();
}

// SIGTERM or SIGHUP: the end a script's Ctrl-C gives, whoever watches: the
// agents stopped, the private directory removed; a second one kills them.
void Session::Terminate(int signal)
{
    interruptStatus = kSignalBase + signal;
    switch (state) {
    case State::Ended:
        return;
    case State::Starting:
        interrupted = true;
        agent.Kill();
        return;
    case State::Stopping:
        Interrupt();
        return;
    case State::Asking:
    case State::Waiting:
        break;
    }
    interrupted = true;
    out.Note(QString::fromLatin1(kTerminated).arg(signal));
    StopAgent();
}
