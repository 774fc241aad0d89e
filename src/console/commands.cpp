// The console's commands. Words of a friendly form are separated by blanks
// or tabs; the protocol separates fields by blanks, so no word can hold
// one, and a password that holds a blank or a line feed is refused rather
// than sent as a broken line. A line that is neither a command nor a
// protocol line is refused with a suggestion, never sent.
#include "commands.h"

#include "targetpattern.h"

#include "Common/protocol.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QList>


namespace {

struct Help {
    const char *name;
    const char *usage;
    const char *summary;
    const char *text;
};

const Help kHelps[] = {
    {"ping", "ping", "the agent answers", "Sends \"i ping\"; the agent answers \"i ping\".\n  example: ping"},
    {"stop", "stop", "stop the agent and the console", "Sends \"i stop\": the agent ends its runs, answers \"i stop 0\" and ends, and so does the console.\n"
                     "  example: stop"},
    {"discover", "discover TARGETS... [--user USER]", "OS discovery of hosts and groups, side by side",
     "OS discovery (\"d Kestrid\") of every host TARGETS name at once (see TARGETS below). USER: the\n"
     "  one given, else the inventory's ansible_user, else your own user name. The local machine\n"
     "  (127.0.0.1, ::1, localhost) needs no login. Shows each reply with its host, what a failure's\n"
     "  code means and why; the facts table of one host, or a table of every host.\n"
     "  example: discover web:db:!web2 alice@192.0.2.10:2222"},
    {"install", "install TARGETS USER EXE SERVICE VERB [ARGS...] [--files F...] [--skip FLAG]", "install and control a service on hosts",
     "Installs the executable EXE (relative: to the current directory) as the systemd service\n"
     "  SERVICE (\"d InstallService\") on every host of TARGETS (one word, see TARGETS below) and runs\n"
     "  systemctl VERB on it. An empty password uses the agent user's own keys.\n"
     "  example: install web,192.0.2.10 admin /opt/tarvo/agentd tarvo-agent start"},
    {"remove", "remove [SERVICE TARGETS] [--reboot DELAY [MESSAGE...]] [--yes]", "remove a service from hosts, reboot them",
     "Removes SERVICE (\"d RemoveService\") from exactly TARGETS (hosts or inventory names, separated\n"
     "  by commas), each host in an agent of its own that asks for its target (\"d GetHostInfo\") and\n"
     "  is told that host and SERVICE. Without SERVICE TARGETS: from the hosts this session installed\n"
     "  on, each with the service installed there; a host only discovered is never touched.\n"
     "  --reboot: then reboots each host whose removal succeeded after DELAY seconds, rounded up to\n"
     "  whole minutes (0: now), as the target's shutdown takes them, and waits (--reboot-timeout)\n"
     "  until each answers with a new boot id. On a terminal it lists the hosts and asks first;\n"
     "  --yes (or the console's --yes) does not ask.\n"
     "  example: remove tarvo-agent web,db1 --reboot 60 maintenance"},
    {"raw", "raw LINE", "send a protocol line as it is", "Sends LINE to the agent byte for byte (lines that begin with \"i \" or \"d \" are sent so too).\n"
                        "  example: raw i ping"},
    {"trace", "trace [N]", "the agent's last trace lines", "Shows the last N records (default 20) of the agent's trace, one a line.\n  example: trace 50"},
    {"help", "help [COMMAND]", "this list, or one command in full", "Lists the commands, or shows one command's usage with an example.\n  example: help discover"},
    {"quit", "quit", "end the session (also: exit)", "Ends the session: stops the agent (as Ctrl-D does). \"exit\" is the same.\n  example: quit"},
};

const char kHelpHead[] = "Commands (a password is asked for, never typed here):\n";
const char kHelpTail[] =
    "TARGETS: inventory names (hosts, groups, \"all\") and hosts outside it (HOST, USER@HOST,\n"
    "HOST:PORT, USER@HOST:PORT, [V6]:PORT), separated by commas, blanks or \":\" (all joined);\n"
    "\":&NAME\" keeps only the hosts also in NAME, \":!NAME\" leaves NAME's hosts out; --limit narrows\n"
    "every command's hosts the same way.\n"
    "Lines that begin with \"i \" or \"d \" are raw protocol lines and are sent byte for byte\n"
    "(lines that carry a password are kept out of the history). help COMMAND shows more.\n";
constexpr int kUsageWidth = 46;
const char kNoSuchTopic[] = "help: no command '%1'; commands: %2";

const char kUsage[] = "usage: %1";

// "  usage   summary", the summary on a line of its own after a long usage.
QString helpLine(const Help &help)
{
    const QString usage = QStringLiteral("  ") + QLatin1String(help.usage);
    const QString summary = QLatin1String(help.summary) + QLatin1Char('\n');
    if (usage.size() < kUsageWidth)
        return usage.leftJustified(kUsageWidth) + summary;
    return usage + QLatin1Char('\n') + QString(kUsageWidth, QLatin1Char(' ')) + summary;
}
const char kUnknown[] = "unknown command '%1'; did you mean '%2'?";
const char kUnknownNoGuess[] = "unknown command '%1'; type help for the commands";
const char kLeadingBlank[] =
    "a protocol line that begins with a blank is not sent; raw LINE sends a line as it is";
const char kNoSuchFile[] = "install: no file %1 (a relative path is taken from the current directory)";
const char kFilesNeedSkip[] =
    "install: --files needs --skip FLAG: the skip flag's field comes before the file names";
const char kNulRefused[] = "a NUL byte cannot be carried in a protocol line; nothing sent";
const char kBlankInPassword[] =
    "the password holds a blank or a line feed, which a protocol line cannot carry "
    "(its fields are separated by blanks); nothing sent";
const char kNoTargets[] = "%1: no target given";
const char kBadService[] = "remove: refused service '%1': a service is letters, digits and . _ @ -, not beginning with -";

// As sent, without their line feeds; the friendly forms add the fields.
const QByteArray kPing = QByteArrayView(Protocol::WithoutLineEnd(Protocol::kPing)).toByteArray();
const QByteArray kStop = QByteArrayView(Protocol::WithoutLineEnd(Protocol::kStop)).toByteArray();
const QByteArray kDiscovery = QByteArray(Protocol::kDiscover).trimmed();
const QByteArray kInstall = QByteArray(Protocol::kInstall).trimmed();
const QByteArray kRemoval = QByteArray(Protocol::kRemove) + ' ';
const char kRemovalVerb[] = "stop";
const char kRaw[] = "raw ";
const char kMasked[] = "***";
const char kStepDiscovery[] = "discovery";
const char kStepInstall[] = "install";

constexpr int kDefaultTraceLines = 20;
constexpr int kGuessDistance = 2;

QList<QByteArray> wordsOf(const QByteArray &typed)
{
    QList<QByteArray> words;
    for (const QByteArray &word : QByteArray(typed).replace('\t', ' ').split(' '))
        if (!word.isEmpty())
            words << word;
    return words;
}

ConsoleCommand failure(const QString &error)
{
    ConsoleCommand command;
    command.error = error;
    return command;
}

ConsoleCommand usage(const char *name)
{
    for (const Help &help : kHelps)
        if (qstrcmp(help.name, name) == 0)
            return failure(QString::fromLatin1(kUsage).arg(QLatin1String(help.usage)));
    return failure(QString());
}

ConsoleCommand protocol(const QByteArray &line)
{
    ConsoleCommand command;
    command.type = ConsoleCommand::Type::Protocol;
    command.head = line;
    return command;
}

ConsoleCommand discover(const QList<QByteArray> &words, const Inventory &inventory)
{
    QList<QByteArray> names;
    QByteArray user;
    for (qsizetype i = 1; i < words.size(); ++i) {
        if (words.at(i) == "--user") {
            if (++i == words.size())
                return usage("discover");
            user = words.at(i);
        } else {
            names << words.at(i);
        }
    }
    if (names.isEmpty())
        return usage("discover");
    ConsoleCommand command = protocol(kDiscovery);
    command.step = kStepDiscovery;
    const QString problem = SelectTargets("discover", names, inventory, &command.targets);
    if (!problem.isEmpty())
        return failure(problem);
    const QString badUser = FillUsers("discover", &command.targets, user);
    if (!badUser.isEmpty())
        return failure(badUser);
    return command;
}

QList<QByteArray *> pointersTo(QList<QByteArray> *list)
{
    QList<QByteArray *> pointers;
    for (QByteArray &item : *list)
        pointers << &item;
    return pointers;
}

ConsoleCommand install(const QList<QByteArray> &words, const Inventory &inventory)
{
    if (words.size() < 6)
        return usage("install");
    QList<QByteArray> arguments, files, skip;
    QList<QByteArray> *filling = &arguments;
    for (qsizetype i = 6; i < words.size(); ++i) {
        if (words.at(i) == "--files")
            filling = &files;
        else if (words.at(i) == "--skip")
            filling = &skip;
        else
            filling->append(words.at(i));
    }
    if (skip.size() > 1 || (filling == &skip && skip.isEmpty()))
        return usage("install");
    if (!files.isEmpty() && skip.isEmpty())
        return failure(QString::fromLatin1(kFilesNeedSkip));
    ConsoleCommand command = protocol(kInstall);
    command.step = kStepInstall;
    const QString problem = SelectTargets("install", {words.at(1)}, inventory, &command.targets);
    if (!problem.isEmpty())
        return failure(problem);
    const QString badUser = FillUsers("install", &command.targets, words.at(2));
    if (!badUser.isEmpty())
        return failure(badUser);
    // The scripts would take a relative path from the agent's working
    // directory; the operator means the current one.
    QByteArray exe = words.at(3);
    for (QByteArray *path : QList<QByteArray *>{&exe} + pointersTo(&files)) {
        const QString absolute = QDir::current().absoluteFilePath(QFile::decodeName(*path));
        if (!QFileInfo::exists(absolute))
            return failure(QString::fromLatin1(kNoSuchFile).arg(absolute));
        *path = QFile::encodeName(QDir::cleanPath(absolute));
    }
    QList<QByteArray> tail = {exe, words.at(4), words.at(5), QByteArray::number(arguments.size())};
    tail << arguments << skip << files;
    command.tail = tail.join(' ');
    command.carriesFiles = !files.isEmpty();
    return command;
}

bool isNumber(const QByteArray &text)
{
    bool ok = false;
    text.toUInt(&ok);
    return ok && !text.startsWith('+');
}

// A service's name: as the scripts take it (letters, digits and . _ @ -),
// checked here too so that a typing error is refused before anything runs.
bool safeService(const QByteArray &service)
{
    if (service.isEmpty() || service.startsWith('-'))
        return false;
    for (const char byte : service)
        if (!(QChar::isLetterOrNumber(uchar(byte)) || byte == '.' || byte == '_' || byte == '@' || byte == '-'))
            return false;
    return true;
}

ConsoleCommand remove(QList<QByteArray> words, const Inventory &inventory)
{
    const bool confirmed = words.removeAll("--yes") > 0;
    ConsoleCommand command = protocol(QByteArray(kRemoval) + '0');
    const qsizetype reboot = words.indexOf("--reboot");
    const QList<QByteArray> named = words.mid(1, reboot < 0 ? -1 : reboot - 1);
    if (reboot >= 0) {
        if (reboot + 1 >= words.size() || !isNumber(words.at(reboot + 1)))
            return usage("remove");
        command.reboot = true;
        command.rebootSeconds = QByteArray::number(words.at(reboot + 1).toUInt());
        command.rebootMessage = words.mid(reboot + 2).join(' ');
    }
    if (named.size() == 2) {
        if (!safeService(named.at(0)))
            return failure(QString::fromLatin1(kBadService).arg(QString::fromUtf8(named.at(0))));
        command.service = named.at(0);
        QString problem = SelectTargets("remove", {named.at(1)}, inventory, &command.targets);
        if (problem.isEmpty())
            problem = FillUsers("remove", &command.targets, QByteArray());
        if (!problem.isEmpty())
            return failure(problem);
        if (command.targets.isEmpty())
            return failure(QString::fromLatin1(kNoTargets).arg(QLatin1String("remove")));
    } else if (!named.isEmpty()) {
        return usage("remove");
    }
    command.step = "remove";
    command.confirmed = confirmed;
    command.eachHost = true;
    return command;
}

ConsoleCommand trace(const QList<QByteArray> &words)
{
    ConsoleCommand command;
    command.type = ConsoleCommand::Type::Trace;
    command.traceLines = kDefaultTraceLines;
    if (words.size() > 2 || (words.size() == 2 && (!isNumber(words.at(1)) || words.at(1).toInt() < 1)))
        return usage("trace");
    if (words.size() == 2)
        command.traceLines = words.at(1).toInt();
    return command;
}

ConsoleCommand simple(const QList<QByteArray> &words, ConsoleCommand command, const char *name)
{
    if (words.size() != 1)
        return usage(name);
    return command;
}

// The field of the line that holds a password, as the command table says
// (Protocol::kNoPasswordField for none). Judged by its words, not by how
// the agent takes it: a line mistyped with a leading blank, a tab or in
// other letter case still holds the password its writer meant. A row's
// prefix ends in a blank when its last word is whole, else that word only
// begins the line's.
int passwordFieldOf(const QByteArray &line)
{
    const QList<QByteArray> words = wordsOf(line.toLower());
    for (const Protocol::CommandRow &row : Protocol::kCommands) {
        if (row.passwordField == Protocol::kNoPasswordField)
            continue;
        const QByteArray prefix = QByteArray(row.prefix).toLower();
        const QList<QByteArray> prefixWords = wordsOf(prefix);
        bool matches = !prefixWords.isEmpty() && words.size() >= prefixWords.size();
        for (qsizetype i = 0; matches && i < prefixWords.size(); ++i) {
            const bool whole = i + 1 < prefixWords.size() || prefix.endsWith(' ');
            matches = whole ? words.at(i) == prefixWords.at(i) : words.at(i).startsWith(prefixWords.at(i));
        }
        if (matches)
            return row.passwordField;
    }
    return Protocol::kNoPasswordField;
}

ConsoleCommand raw(const QByteArray &line)
{
    ConsoleCommand command = protocol(line);
    command.carriesPassword = passwordFieldOf(line) != Protocol::kNoPasswordField;
    return command;
}

ConsoleCommand unknown(const QByteArray &word)
{
    const QByteArray lower = word.toLower();
    QByteArray best;
    int bestDistance = kGuessDistance + 1;
    for (const Help &help : kHelps) {
        const int d = EditDistance(lower, help.name);
        if (d < bestDistance) {
            best = help.name;
            bestDistance = d;
        }
    }
    if (best.isEmpty())
        return failure(QString::fromLatin1(kUnknownNoGuess).arg(QString::fromUtf8(word)));
    return failure(QString::fromLatin1(kUnknown).arg(QString::fromUtf8(word), QString::fromUtf8(best)));
}

} // namespace

ConsoleCommand ParseCommand(const QByteArray &typed, const Inventory &inventory)
{
    if (typed.contains('\0'))
        return failure(QString::fromLatin1(kNulRefused));
    if (typed.startsWith(Protocol::kInfoType) || typed.startsWith(Protocol::kCommandType))
        return raw(typed);
    if (typed.startsWith(kRaw))
        return raw(typed.mid(qstrlen(kRaw)));
    const QList<QByteArray> words = wordsOf(typed);
    const QByteArray word = words.value(0);
    // A friendly form may be indented; a protocol line goes as typed or not at all.
    const QByteArray lower = word.toLower();
    if ((typed.startsWith(' ') || typed.startsWith('\t')) && (lower == "d" || lower == "i"))
        return failure(QString::fromLatin1(kLeadingBlank));
    if (word == "ping")
        return simple(words, protocol(kPing), "ping");
    if (word == "stop")
        return simple(words, protocol(kStop), "stop");
    if (word == "discover")
        return discover(words, inventory);
    if (word == "install")
        return install(words, inventory);
    if (word == "remove")
        return remove(words, inventory);
    if (word == "trace")
        return trace(words);
    if (word == "raw")
        return usage("raw");
    if (word == "quit" || word == "exit") {
        ConsoleCommand quit;
        quit.type = ConsoleCommand::Type::Quit;
        return simple(words, quit, "quit");
    }
    if (word == "help") {
        if (words.size() > 2)
            return usage("help");
        ConsoleCommand help;
        help.type = ConsoleCommand::Type::Help;
        help.helpTopic = QString::fromUtf8(words.value(1));
        return help;
    }
    return unknown(word);
}

PasswordNeed PasswordNeedOf(const ConsoleCommand &command, const Target &target)
{
    if (command.targets.isEmpty() || (command.head == kDiscovery && target.IsThisMachine()))
        return PasswordNeed::None;
    return PasswordNeed::Optional;
}

QByteArray ProtocolLine(const ConsoleCommand &command, const Target *target, const QByteArray &password)
{
    if (!target)
        return command.head;
    const QByteArray address = target->ProtocolAddress();
    QByteArray line = command.head + ' ' + address + ' ' + address + ' ' + target->user + ' ' + password;
    if (!command.tail.isEmpty())
        line += ' ' + command.tail;
    return line;
}

QByteArray DescriptionLine(const Target &target, const QByteArray &password, const QByteArray &exe,
                           const QByteArray &service)
{
    const QByteArray address = target.ProtocolAddress();
    return QByteArrayList{Protocol::kHostInfo, address, address, target.user, password, exe, service, kRemovalVerb, "0"}
        .join(' ');
}

QByteArray RebootLine(const ConsoleCommand &command)
{
    QByteArray line = QByteArray(kRemoval) + "1 " + command.rebootSeconds;
    if (!command.rebootMessage.isEmpty())
        line += ' ' + command.rebootMessage;
    return line;
}

QByteArray DiscoveryLine(const Target &target, const QByteArray &password)
{
    ConsoleCommand command = protocol(kDiscovery);
    return ProtocolLine(command, &target, password);
}

QString RebootDelayText(const QByteArray &seconds)
{
    const uint value = seconds.toUInt();
    if (value == 0)
        return QStringLiteral("now");
    return QStringLiteral("in %1 min").arg(value / 60 + (value % 60 ? 1 : 0));
}

QString PasswordProblem(const QByteArray &password)
{
    if (password.contains(' ') || password.contains('\n'))
        return QString::fromLatin1(kBlankInPassword);
    return QString();
}

QByteArray ShownLine(const QByteArray &line)
{
    // The password word's bytes, words separated by runs of blanks or tabs.
    const auto separates = [](char byte) { return byte == ' ' || byte == '\t'; };
    // A line typed as `raw LINE` (indented or not): LINE's password.
    const QByteArray word = wordsOf(line).value(0);
    if (word.toLower() == QByteArray(kRaw).trimmed()) {
        const qsizetype at = line.indexOf(word) + word.size();
        if (at < line.size() && separates(line.at(at)))
            return line.left(at + 1) + ShownLine(line.mid(at + 1));
    }
    const int passwordField = passwordFieldOf(line);
    if (passwordField == Protocol::kNoPasswordField)
        return line;
    qsizetype at = 0;
    for (int word = 0; word <= passwordField; ++word) {
        while (at < line.size() && separates(line.at(at)))
            ++at;
        if (at == line.size())
            return line;
        qsizetype end = at;
        while (end < line.size() && !separates(line.at(end)))
            ++end;
        if (word == passwordField)
            return line.left(at) + kMasked + line.mid(end);
        at = end;
    }
    return line;
}

QString HelpText(const QString &topic)
{
    if (topic.isEmpty()) {
        QString text = QString::fromLatin1(kHelpHead);
        for (const Help &help : kHelps)
            text += helpLine(help);
        return text + QString::fromLatin1(kHelpTail);
    }
    for (const Help &help : kHelps)
        if (topic == QLatin1String(help.name) || (topic == QLatin1String("exit") && qstrcmp(help.name, "quit") == 0))
            return QString::fromLatin1(kUsage).arg(QLatin1String(help.usage)) + QLatin1String("\n  ")
                   + QString::fromLatin1(help.text) + QLatin1Char('\n');
    return QString::fromLatin1(kNoSuchTopic).arg(topic, CommandNames().join(QLatin1String(", "))) + QLatin1Char('\n');
}

QStringList CommandNames()
{
    QStringList names;
    for (const Help &help : kHelps)
        names << QString::fromLatin1(help.name);
    names << QStringLiteral("exit");
    return names;
}
