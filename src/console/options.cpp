// The console's options.
#include "options.h"

#include "commands.h"
#include "privatedirs.h"
#include "safetext.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>

#include <cstdio>
#include <cstdlib>

namespace {

const char kDescription[] =
    "Operator console of the Kestrid agent: plays the agent's parent. It listens on a\n"
    "loopback port, launches the agent, sends it commands (friendly forms or raw\n"
    "protocol lines; type help) and shows each reply with the time since its command.\n"
    "The manual page kestrid-console(1) tells more.";
const char kAgentName[] = "Kestrid";
const char kResultDirVariable[] = "KESTRID_RESULT_DIR";
const char kInventoryVariable[] = "KESTRID_INVENTORY";
constexpr int kDefaultAgentConnectTimeoutS = 10; // --connect-timeout: the agent's connection to the console
constexpr int kDefaultForks = 5;
constexpr int kDefaultRebootTimeoutS = 600;

const char kBadTimeout[] = "--connect-timeout: not a positive number of seconds: %1";
const char kBadFd[] = "--password-fd: not a file descriptor number: %1";
const char kTwoSources[] = "--password-fd and --password-file exclude each other";
const char kTwoJsonForms[] = "--json and --json-lines exclude each other";
const char kNoArguments[] = "unexpected argument: %1";
const char kBadCount[] = "--%1: not a whole number of at least %2: %3";
const char kBadHostKeys[] = "--host-keys: one of strict, accept-new or ask, not %1";
const char kHostKeyModes[] = "strict accept-new ask";
const char kDefaultHostKeys[] = "accept-new";
const char kBadLimit[] = "--limit: an empty pattern";
const char kBadBecomeFd[] = "--become-password-fd: not a file descriptor number: %1";
const char kTwoBecomeSources[] = "-K, --become-password-fd and --become-password-file exclude each other";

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
    // What it quotes of the command line, through the one escape.
    const QByteArray text = SafeLines((QCoreApplication::applicationName() + QLatin1String(": ") + why
                                       + QLatin1String("; see --help\n")).toLocal8Bit());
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
    // --version only: -v is verbosity, as in ssh.
    const QCommandLineOption version(QStringLiteral("version"), QStringLiteral("Displays version information."));
    const QCommandLineOption verbose(QStringList{QStringLiteral("v"), QStringLiteral("verbose")},
        QStringLiteral("More detail, repeatable: -v the console's setup (the ssh configuration and host-key "
                       "settings given to the agent), -vv also the agent's trace as with -t, -vvv also ssh's own "
                       "messages (ssh -v) in the trace."));
    const QCommandLineOption limit(QStringList{QStringLiteral("l"), QStringLiteral("limit")},
        QStringLiteral("Narrow every command's hosts to those of this pattern (the grammar of TARGETS)."),
        QStringLiteral("pattern"));
    const QCommandLineOption hostKeys(QStringLiteral("host-keys"),
        QStringLiteral("How host keys are checked: accept-new records a target's key at the first login and "
                       "refuses a changed one (the default), strict refuses a host whose key is not recorded "
                       "beforehand, ask shows an unknown host's fingerprint on the terminal and records it "
                       "when you say yes."),
        QStringLiteral("mode"), QString::fromLatin1(kDefaultHostKeys));
    const QCommandLineOption knownHosts(QStringLiteral("known-hosts"),
        QStringLiteral("The known-hosts file the scripts record and check keys in (default: known_hosts of "
                       "the suite's state directory)."),
        QStringLiteral("file"));
    const QCommandLineOption askBecome(QStringList{QStringLiteral("K"), QStringLiteral("ask-become-pass")},
        QStringLiteral("Ask once, at the start, for the sudo password of the targets, apart from the login "
                       "password (which may then be empty: the agent user's keys)."));
    const QCommandLineOption becomeFile(QStringLiteral("become-password-file"),
        QStringLiteral("Read the sudo password from the first line of this owner-only file."), QStringLiteral("file"));
    const QCommandLineOption becomeFd(QStringLiteral("become-password-fd"),
        QStringLiteral("Read the sudo password from this open file descriptor (its first line)."), QStringLiteral("n"));
    const QCommandLineOption userKnownHosts(QStringLiteral("user-known-hosts"),
        QStringLiteral("Also trust the keys of ~/.ssh/known_hosts (read only, never written)."));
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
        QStringLiteral("Go on after a command whose reply reports a failure (-k is not ssh's or the "
                       "configuration tool's password prompt: passwords are asked for by themselves)."));
    const QCommandLineOption followTrace(QStringList{QStringLiteral("t"), QStringLiteral("follow-trace")},
        QStringLiteral("Show the agent's trace records as they are written, one a line, marked \"trace>\"."));
    const QCommandLineOption timeout(QStringLiteral("connect-timeout"),
        QStringLiteral("Seconds the agent has to connect (default: 10)."), QStringLiteral("seconds"),
        QString::number(kDefaultAgentConnectTimeoutS));
    const QCommandLineOption passwordFd(QStringLiteral("password-fd"),
        QStringLiteral("Read the password from this open file descriptor (its first line)."),
        QStringLiteral("n"));
    const QCommandLineOption passwordFile(QStringLiteral("password-file"),
        QStringLiteral("Read the password from the first line of this owner-only file."),
        QStringLiteral("file"));
    const QCommandLineOption inventory(QStringList{QStringLiteral("i"), QStringLiteral("inventory")},
        QStringLiteral("The inventory of hosts and groups, in the INI or YAML form of the configuration tool "
                       "(groups, their vars and children; ansible_host, ansible_user, ansible_port, "
                       "ansible_ssh_private_key_file, a jump host in ansible_ssh_common_args), or hosts "
                       "separated by commas, such as web1,web2, (default: $KESTRID_INVENTORY)."),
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
    parser.addOptions({version, verbose, agent, workDir, output, script, run, keepGoing, followTrace, timeout,
                       passwordFd, passwordFile, inventory, limit, json, jsonLines, yes, forks, serial, maxFail,
                       hostKeys, knownHosts, userKnownHosts, askBecome, becomeFile, becomeFd});
    parser.addOption(rebootTimeout);

    if (!parser.parse(arguments)) {
        usageError(parser, parser.errorText());
        return std::nullopt;
    }
    if (parser.isSet(help))
        parser.showHelp(0);
    if (parser.isSet(version)) {
        fputs((QCoreApplication::applicationName() + QLatin1Char(' ') + QCoreApplication::applicationVersion()
               + QLatin1Char('\n')).toLocal8Bit().constData(), stdout);
        fflush(stdout);
        exit(0);
    }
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
    settings.verbosity = int(parser.optionNames().count(QStringLiteral("v"))
                             + parser.optionNames().count(QStringLiteral("verbose")));
    settings.followTrace = parser.isSet(followTrace) || settings.verbosity >= 2;
    if (parser.isSet(limit)) {
        settings.limit = parser.value(limit).toUtf8().trimmed();
        if (settings.limit.isEmpty()) {
            usageError(parser, QString::fromLatin1(kBadLimit));
            return std::nullopt;
        }
    }
    settings.hostKeys = parser.value(hostKeys);
    if (!QString::fromLatin1(kHostKeyModes).split(QLatin1Char(' ')).contains(settings.hostKeys)) {
        usageError(parser, QString::fromLatin1(kBadHostKeys).arg(settings.hostKeys));
        return std::nullopt;
    }
    if (parser.isSet(knownHosts))
        settings.knownHosts = QDir().absoluteFilePath(parser.value(knownHosts));
    settings.userKnownHosts = parser.isSet(userKnownHosts);
    if (int(parser.isSet(askBecome)) + int(parser.isSet(becomeFile)) + int(parser.isSet(becomeFd)) > 1) {
        usageError(parser, QString::fromLatin1(kTwoBecomeSources));
        return std::nullopt;
    }
    settings.askBecomePassword = parser.isSet(askBecome);
    settings.becomePasswordFile = parser.value(becomeFile);
    if (parser.isSet(becomeFd)) {
        bool ok = false;
        settings.becomePasswordFd = parser.value(becomeFd).toInt(&ok);
        if (!ok || settings.becomePasswordFd < 0) {
            usageError(parser, QString::fromLatin1(kBadBecomeFd).arg(parser.value(becomeFd)));
            return std::nullopt;
        }
    }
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
