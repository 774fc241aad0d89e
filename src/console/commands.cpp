// The console's commands. Friendly forms build the protocol line; any line
// that does not begin with a friendly word is sent as it is. Words of a
// friendly form are separated by blanks or tabs; the protocol separates
// fields by blanks, so no word can hold one, and a password that holds a
// blank or a line feed is refused rather than sent as a broken line.
#include "commands.h"

#include "Common/protocol.h"

#include <QList>

#include <pwd.h>
#include <unistd.h>

namespace {

const char kHelp[] =
    "Friendly forms (they build the protocol line; a password is asked for, never typed here):\n"
    "  ping                                  i ping\n"
    "  stop                                  i stop: the agent answers and ends\n"
    "  discover HOST [USER]                  d Kestrid: OS discovery of HOST; shows the facts\n"
    "  install HOST USER EXE SERVICE VERB [ARGS...] [--files F...] [--skip FLAG]\n"
    "                                        d InstallService: install and control SERVICE\n"
    "  remove [--reboot DELAY [MESSAGE...]]  d RemoveService: remove the service from every\n"
    "                                        described target; reboot after DELAY seconds\n"
    "Console commands:\n"
    "  trace [N]                             the last N lines of the agent's trace (default 20)\n"
    "  help                                  this text\n"
    "Any other line is a raw protocol line and is sent to the agent byte for byte\n"
    "(lines that carry a password are kept out of the history).\n"
    "USER defaults to your own user name; the local machine (127.0.0.1, ::1, localhost)\n"
    "is discovered without a login.\n";

const char kUsageDiscover[] = "usage: discover HOST [USER]";
const char kUsageInstall[] = "usage: install HOST USER EXE SERVICE VERB [ARGS...] [--files F...] [--skip FLAG]";
const char kUsageRemove[] = "usage: remove [--reboot DELAY [MESSAGE...]]";
const char kUsageTrace[] = "usage: trace [N]";
const char kFilesNeedSkip[] =
    "install: --files needs --skip FLAG: the skip flag's field comes before the file names";
const char kNulRefused[] = "a NUL byte cannot be carried in a protocol line; nothing sent";
const char kBlankInPassword[] =
    "the password holds a blank or a line feed, which a protocol line cannot carry "
    "(its fields are separated by blanks); nothing sent";
const char kEmptyPassword[] =
    "an empty password cannot be carried inside this line (its fields are separated by "
    "blanks); nothing sent";

// As sent, without their line feeds.
const QByteArray kPing = QByteArrayView(Protocol::WithoutLineEnd(Protocol::kPing)).toByteArray();
const QByteArray kStop = QByteArrayView(Protocol::WithoutLineEnd(Protocol::kStop)).toByteArray();
const QByteArray kDiscovery = Protocol::kDiscover;
const QByteArray kInstall = Protocol::kInstall;
const QByteArray kRemoval = QByteArray(Protocol::kRemove) + ' ';
const char kMasked[] = "***";

constexpr int kDefaultTraceLines = 20;
constexpr int kPasswordField = 5;

// The local machine: its discovery needs no login.
const char *const kLocalHosts[] = {"127.0.0.1", "::1", "localhost"};

bool isLocal(const QByteArray &host)
{
    for (const char *local : kLocalHosts)
        if (host == local)
            return true;
    return false;
}

QList<QByteArray> wordsOf(const QByteArray &typed)
{
    QList<QByteArray> words;
    for (const QByteArray &word : QByteArray(typed).replace('\t', ' ').split(' '))
        if (!word.isEmpty())
            words << word;
    return words;
}

QByteArray ownUserName()
{
    const passwd *entry = getpwuid(geteuid());
    return entry ? QByteArray(entry->pw_name) : QByteArray("root");
}

ConsoleCommand failure(const QString &error)
{
    ConsoleCommand command;
    command.error = error;
    return command;
}

ConsoleCommand protocol(const QByteArray &line)
{
    ConsoleCommand command;
    command.type = ConsoleCommand::Type::Protocol;
    command.head = line;
    return command;
}

ConsoleCommand discover(const QList<QByteArray> &words)
{
    if (words.size() < 2 || words.size() > 3)
        return failure(QString::fromLatin1(kUsageDiscover));
    const QByteArray host = words.at(1);
    const QByteArray user = words.value(2, ownUserName());
    ConsoleCommand command = protocol(kDiscovery + host + ' ' + host + ' ' + user);
    // The password is the line's last field, so it may be empty.
    command.passwordField = true;
    command.password = isLocal(host) ? PasswordNeed::None : PasswordNeed::Optional;
    command.login = user + '@' + host;
    command.resultName = host + ".xml";
    return command;
}

ConsoleCommand install(const QList<QByteArray> &words)
{
    if (words.size() < 6)
        return failure(QString::fromLatin1(kUsageInstall));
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
        return failure(QString::fromLatin1(kUsageInstall));
    if (!files.isEmpty() && skip.isEmpty())
        return failure(QString::fromLatin1(kFilesNeedSkip));
    const QByteArray host = words.at(1);
    const QByteArray user = words.at(2);
    ConsoleCommand command = protocol(kInstall + host + ' ' + host + ' ' + user);
    QList<QByteArray> tail = {words.at(3), words.at(4), words.at(5), QByteArray::number(arguments.size())};
    tail << arguments << skip << files;
    command.tail = tail.join(' ');
    command.passwordField = true;
    command.password = PasswordNeed::Required;
    command.login = user + '@' + host;
    return command;
}

bool isNumber(const QByteArray &text)
{
    bool ok = false;
    text.toUInt(&ok);
    return ok && !text.startsWith('+');
}

ConsoleCommand remove(const QList<QByteArray> &words)
{
    if (words.size() == 1)
        return protocol(QByteArray(kRemoval) + '0');
    if (words.at(1) != "--reboot" || words.size() < 3 || !isNumber(words.at(2)))
        return failure(QString::fromLatin1(kUsageRemove));
    QByteArray line = QByteArray(kRemoval) + "1 " + words.at(2);
    if (words.size() > 3)
        line += ' ' + words.mid(3).join(' ');
    return protocol(line);
}

ConsoleCommand trace(const QList<QByteArray> &words)
{
    ConsoleCommand command;
    command.type = ConsoleCommand::Type::Trace;
    command.traceLines = kDefaultTraceLines;
    if (words.size() > 2 || (words.size() == 2 && (!isNumber(words.at(1)) || words.at(1).toInt() < 1)))
        return failure(QString::fromLatin1(kUsageTrace));
    if (words.size() == 2)
        command.traceLines = words.at(1).toInt();
    return command;
}

ConsoleCommand simple(const QList<QByteArray> &words, ConsoleCommand command, const char *name)
{
    if (words.size() != 1)
        return failure(QStringLiteral("usage: %1").arg(QLatin1String(name)));
    return command;
}

// The lines whose fifth field is a password. Judged by their words, not by
// how the agent takes them: a describing line mistyped with a leading
// blank or a tab still holds the password its writer meant.
bool carriesPasswordField(const QByteArray &line)
{
    const QList<QByteArray> words = wordsOf(line);
    const QByteArray command = words.value(1);
    return words.value(0) == "d"
        && (command == "Kestrid" || command == "InstallService" || command.startsWith("GetHostInfo"));
}

} // namespace

ConsoleCommand ParseCommand(const QByteArray &typed)
{
    if (typed.contains('\0'))
        return failure(QString::fromLatin1(kNulRefused));
    // A friendly form begins with its word; a line that begins with a
    // blank is raw, like every other.
    const QList<QByteArray> words = typed.startsWith(' ') ? QList<QByteArray>() : wordsOf(typed);
    const QByteArray word = words.value(0);
    if (word == "ping")
        return simple(words, protocol(kPing), "ping");
    if (word == "stop")
        return simple(words, protocol(kStop), "stop");
    if (word == "discover")
        return discover(words);
    if (word == "install")
        return install(words);
    if (word == "remove")
        return remove(words);
    if (word == "trace")
        return trace(words);
    if (word == "help") {
        ConsoleCommand help;
        help.type = ConsoleCommand::Type::Help;
        return simple(words, help, "help");
    }
    ConsoleCommand raw = protocol(typed);
    raw.carriesPassword = carriesPasswordField(typed);
    return raw;
}

QByteArray ProtocolLine(const ConsoleCommand &command, const QByteArray &password)
{
    if (!command.passwordField)
        return command.head;
    QByteArray line = command.head + ' ' + password;
    if (!command.tail.isEmpty())
        line += ' ' + command.tail;
    return line;
}

QString PasswordProblem(const ConsoleCommand &command, const QByteArray &password)
{
    if (password.contains(' ') || password.contains('\n'))
        return QString::fromLatin1(kBlankInPassword);
    if (password.isEmpty() && command.password == PasswordNeed::Required)
        return QString::fromLatin1(kEmptyPassword);
    return QString();
}

QByteArray ShownLine(const QByteArray &line)
{
    if (!carriesPasswordField(line))
        return line;
    // The password word's bytes, words separated by runs of blanks or tabs.
    const auto separates = [](char byte) { return byte == ' ' || byte == '\t'; };
    qsizetype at = 0;
    for (int word = 0; word <= kPasswordField; ++word) {
        while (at < line.size() && separates(line.at(at)))
            ++at;
        if (at == line.size())
            return line;
        qsizetype end = at;
        while (end < line.size() && !separates(line.at(end)))
            ++end;
        if (word == kPasswordField)
            return line.left(at) + kMasked + line.mid(end);
        at = end;
    }
    return line;
}

QString HelpText()
{
    return QString::fromLatin1(kHelp);
}
