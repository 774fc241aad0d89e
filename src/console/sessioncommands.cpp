// The commands a session sends: the passwords a command needs, then its
// lines (one, or one per target, all at once), the runs each line starts,
// the answer to the agent's question for a target, and the stop.
#include "session.h"

#include "commands.h"
#include "hostkeyask.h"
#include "hostrun.h"
#include "interrupts.h"
#include "passwords.h"
#include "rebootwatch.h"
#include "removalconfirm.h"

#include "Common/protocol.h"

#include <QTimer>

namespace {

// As sent, without its line feed.
const QByteArray kStopLine = QByteArrayView(Protocol::WithoutLineEnd(Protocol::kStop)).toByteArray();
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
const char kPasswordFor[] = "%1@%2";
const char kPasswordForMany[] = "%1 on %2 hosts";
const char kNothingInstalled[] =
    "remove: this session installed on no host, so there is nothing it knows to remove; "
    "remove SERVICE TARGETS names the service and the hosts; nothing sent";

constexpr int kTickMs = 100;

} // namespace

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
    for (const Target &target : command.targets) {
        if (PasswordNeedOf(command, target) == PasswordNeed::None || passwordOf->contains(target.user))
            continue;
        // Asked once a session for each user.
        if (givenPasswords.contains(target.user)) {
            passwordOf->insert(target.user, givenPasswords.value(target.user));
            continue;
        }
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
            givenPasswords.insert(target.user, *given);
            given->fill('\0');
            continue;
        }
        for (QByteArray &password : *passwordOf)
            password.fill('\0');
        if (!given) {
            out.Note(QString::fromLatin1(kCancelled));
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
    link.Send(line);
}

void Session::AnswerHostInfoRequest()
{
    // The agent asks only while it knows no target, and every target it
    // knows was described by this console: there is none to give.
    out.Note(QString::fromLatin1(kNoTarget));
    const QByteArray answer = NoTargetDescription();
    out.PrintHuman(kSentMark + answer + '\n');
    link.Send(answer);
    tracker.DescriptionSent();
}

void Session::StopAgent()
{
    // An interrupted command's runs keep counting from their start.
    const bool commandPending = state == State::Waiting;
    state = State::Stopping;
    hosts->Stop();
    out.PrintHuman(QByteArray(kSentMark) + kStopLine + '\n');
    link.Send(kStopLine);
    if (!commandPending)
        pending.sinceSent.start();
    indicator->start(kTickMs);
}
