// The console's options.
#include "options.h"

#include "commands.h"
#include "privatedirs.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <cstdio>

namespace {

const char kDescription[] =
    "Operator console of the Kestrid agent: plays the agent's parent. It listens on a\n"
    "loopback port, launches the agent, sends it commands (friendly forms or raw\n"
    "protocol lines; type help) and shows each reply with the time since its command.\n"
    "The manual page kestrid-console(1) tells more.";
const char kAgentName[] = "Kestrid";
const char kResultDirVariable[] = "KESTRID_RESULT_DIR";
const char kInventoryVariable[] = "KESTRID_INVENTORY";
constexpr int kDefaultConnectTimeoutS = 10;
constexpr int kDefaultForks = 5;
constexpr int kDefaultRebootTimeoutS = 600;

const char kBadTimeout[] = "--connect-timeout: not a positive number of seconds: %1";
const char kBadFd[] = "--password-fd: not a file descriptor number: %1";
const char kTwoSources[] = "--password-fd and --password-file exclude each other";
const char kTwoJsonForms[] = "--json and --json-lines exclude each other";
const char kNoArguments[] = "unexpected argument: %1";
const char kBadCount[] = "--%1: not a whole number of at least %2: %3";

// The agent beside the console (the build tree), else the installed one,
// found from the console's own place.
QString defaultAgent(const QString &ownDir)
{
    const QString beside = ownDir + QLatin1Char('/') + QLatin1String(kAgentName);
    if (QFileInfo(beside).isExecutable())
        return beside;
    return QDir::cleanPath(ownDir + QLatin1String("/" KESTRID_AGENT_FROM_CONSOLE "/") + QLatin1String(kAgentName));
}

// One line: what is wrong, and where to look.
void usageError(const QCommandLineParser &, const QString &error)
{
    QString why = error;
    if (why.endsWith(QLatin1Char('.')))
        why.chop(1); // the parser's own texts end with a full stop
    const QByteArray text = (QCoreApplication::applicationName() + QLatin1String(": ") + why
                             + QLatin1String("; see --help\n")).toLocal8Bit();
    fputs(text.constData(), stderr);
}

} // namespace

std::optional<ConsoleSettings> ParseOptions(const QStringList &arguments)
{
    const QString ownDir = QCoreApplication::applicationDirPath();
    QCommandLineParser parser;
    // The commands too, so that --help describes everything (and the
    // manual page agrees with it).
    parser.setApplicationDescription(QString::fromLatin1(kDescription) + QLatin1String("\n\n") + HelpText(QString()));
    const QCommandLineOption help = parser.addHelpOption();
    const QCommandLineOption version = parser.addVersionOption();
    const QCommandLineOption agent(QStringLiteral("agent"),
        QStringLiteral("The agent's program (default: Kestrid beside the console, else the installed "
                       "agent)."), QStringLiteral("path"), defaultAgent(ownDir));
    const QCommandLineOption workDir(QStringLiteral("workdir"),
        QStringLiteral("The agent's working directory, which holds Varnholt.sh and quilm0.sh "
                       "(default: the agent's own directory)."), QStringLiteral("dir"));
    const QCommandLineOption output(QStringList{QStringLiteral("o"), QStringLiteral("output")},
        QStringLiteral("The agent's output directory, created owner-only if missing, refused if another user "
                       "owns it or could change it; its trace and the discovery results go there (default: "
                       "$XDG_STATE_HOME/tarvo/kestrid-out, ~/.local/state/tarvo/kestrid-out without it)."),
        QStringLiteral("dir"),
        DefaultOutputDirectory());
    const QCommandLineOption script(QStringList{QStringLiteral("s"), QStringLiteral("script")},
        QStringLiteral("Run the commands of a file, one a line, each after the previous one's final reply."),
        QStringLiteral("file"));
    const QCommandLineOption run(QStringList{QStringLiteral("c"), QStringLiteral("run")},
        QStringLiteral("Run this command first (repeatable); no password may be typed here."),
        QStringLiteral("command"));
    const QCommandLineOption keepGoing(QStringList{QStringLiteral("k"), QStringLiteral("keep-going")},
        QStringLiteral("Go on after a command whose reply reports a failure."));
    const QCommandLineOption followTrace(QStringList{QStringLiteral("t"), QStringLiteral("follow-trace")},
        QStringLiteral("Show the agent's trace records as they are written, one a line, marked \"trace>\"."));
    const QCommandLineOption timeout(QStringLiteral("connect-timeout"),
        QStringLiteral("Seconds the agent has to connect (default: 10)."), QStringLiteral("seconds"),
        QString::number(kDefaultConnectTimeoutS));
    const QCommandLineOption passwordFd(QStringLiteral("password-fd"),
        QStringLiteral("Read the password from this open file descriptor (its first line)."),
        QStringLiteral("n"));
    const QCommandLineOption passwordFile(QStringLiteral("password-file"),
        QStringLiteral("Read the password from the first line of this owner-only file."),
        QStringLiteral("file"));
    const QCommandLineOption inventory(QStringList{QStringLiteral("i"), QStringLiteral("inventory")},
        QStringLiteral("The inventory of hosts and groups, an INI file: [group] headers, one host a line, "
                       "ansible_host=, ansible_user=, ansible_port= (default: $KESTRID_INVENTORY)."),
        QStringLiteral("file"));
    const QCommandLineOption json(QStringLiteral("json"),
        QStringLiteral("Print one JSON document at the end (every reply: code, meaning, reason, seconds, "
                       "facts) instead of the lines and tables for people."));
    const QCommandLineOption jsonLines(QStringLiteral("json-lines"),
        QStringLiteral("Print the same objects as JSON Lines instead, one line per reply as it comes."));
    const QCommandLineOption yes(QStringList{QStringLiteral("y"), QStringLiteral("yes")},
        QStringLiteral("Do not ask before remove acts on its hosts."));
    const QCommandLineOption forks(QStringList{QStringLiteral("f"), QStringLiteral("forks")},
        QStringLiteral("At most this many hosts at a time (default: %1).").arg(kDefaultForks), QStringLiteral("n"),
        QString::number(kDefaultForks));
    const QCommandLineOption serial(QStringLiteral("serial"),
        QStringLiteral("install and remove in batches of this many hosts, the next batch only when the one "
                       "before succeeded; the rest are not started (default: all in one batch)."),
        QStringLiteral("n"), QStringLiteral("0"));
    const QCommandLineOption maxFail(QStringLiteral("max-fail"),
        QStringLiteral("With --serial: failed hosts allowed before the next batches are left out (default: 0)."),
        QStringLiteral("k"), QStringLiteral("0"));
    const QCommandLineOption rebootTimeout(QStringLiteral("reboot-timeout"),
        QStringLiteral("Seconds a host rebooted by remove --reboot may take to answer again with a new boot id "
                       "(default: %1).").arg(kDefaultRebootTimeoutS),
        QStringLiteral("s"), QString::number(kDefaultRebootTimeoutS));
    parser.addOptions({agent, workDir, output, script, run, keepGoing, followTrace, timeout, passwordFd,
                       passwordFile, inventory, json, jsonLines, yes, forks, serial, maxFail});
    parser.addOption(rebootTimeout);

    if (!parser.parse(arguments)) {
        usageError(parser, parser.errorText());
        return std::nullopt;
    }
    if (parser.isSet(help))
        parser.showHelp(0);
    if (parser.isSet(version))
        parser.showVersion();
    if (!parser.positionalArguments().isEmpty()) {
        usageError(parser, QString::fromLatin1(kNoArguments).arg(parser.positionalArguments().first()));
        return std::nullopt;
    }

    ConsoleSettings settings;
    // Relative paths are the caller's, not the agent's working directory's.
    settings.agent = QDir().absoluteFilePath(parser.value(agent));
    settings.workingDir =
        parser.isSet(workDir) ? QDir().absoluteFilePath(parser.value(workDir)) : QFileInfo(settings.agent).absolutePath();
    settings.outputDir = QDir(parser.value(output)).absolutePath();
    // A result directory given to the agent is relative to its working directory.
    if (qEnvironmentVariableIsSet(kResultDirVariable))
        settings.resultDir = QDir(settings.workingDir).absoluteFilePath(qEnvironmentVariable(kResultDirVariable));
    settings.script = parser.value(script);
    settings.commands = parser.values(run);
    settings.keepGoing = parser.isSet(keepGoing);
    settings.inventory = parser.isSet(inventory) ? parser.value(inventory) : qEnvironmentVariable(kInventoryVariable);
    if (parser.isSet(json) && parser.isSet(jsonLines)) {
        usageError(parser, QString::fromLatin1(kTwoJsonForms));
        return std::nullopt;
    }
    settings.jsonLines = parser.isSet(jsonLines);
    settings.json = parser.isSet(json) || settings.jsonLines;
    settings.yes = parser.isSet(yes);
    settings.followTrace = parser.isSet(followTrace);
    bool ok = false;
    const double seconds = parser.value(timeout).toDouble(&ok);
    if (!ok || seconds <= 0) {
        usageError(parser, QString::fromLatin1(kBadTimeout).arg(parser.value(timeout)));
        return std::nullopt;
    }
    settings.connectTimeoutMs = int(seconds * 1000);
    if (parser.isSet(passwordFd) && parser.isSet(passwordFile)) {
        usageError(parser, QString::fromLatin1(kTwoSources));
        return std::nullopt;
    }
    if (parser.isSet(passwordFd)) {
        settings.passwordFd = parser.value(passwordFd).toInt(&ok);
        if (!ok || settings.passwordFd < 0) {
            usageError(parser, QString::fromLatin1(kBadFd).arg(parser.value(passwordFd)));
            return std::nullopt;
        }
    }
    settings.passwordFile = parser.value(passwordFile);
    const struct {
        const QCommandLineOption &option;
        int least;
        int *value;
    } counts[] = {{forks, 1, &settings.forks}, {serial, 0, &settings.serial}, {maxFail, 0, &settings.maxFail},
                  {rebootTimeout, 1, &settings.rebootTimeoutS}};
    for (const auto &count : counts) {
        const QString text = parser.value(count.option);
        *count.value = text.toInt(&ok);
        if (!ok || *count.value < count.least || text.startsWith(QLatin1Char('+'))) {
            usageError(parser, QString::fromLatin1(kBadCount).arg(count.option.names().last()).arg(count.least).arg(text));
            return std::nullopt;
        }
    }
    return settings;
}
