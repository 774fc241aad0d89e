// The scripts' settings of the console's options.
#include "scriptsettings.h"

#include <QDir>

namespace {

const char kStrictVariable[] = "KESTRID_STRICT_HOST_KEYS";
const char kKnownHostsVariable[] = "KESTRID_KNOWN_HOSTS";
const char kReadKnownHostsVariable[] = "KESTRID_READ_KNOWN_HOSTS";
const char kLogLevelVariable[] = "KESTRID_SSH_LOG_LEVEL";
const char kUserKnownHosts[] = "/.ssh/known_hosts";
const char kSshDebug[] = "DEBUG1";
const char kStrictModes[] = "strict ask";
constexpr int kSshVerbosity = 3;
const char kShownConfig[] = "ssh configuration for the agents: %1";
const char kShownSetting[] = "agents' setting: %1=%2";

} // namespace

QList<QPair<QString, QString>> ScriptSettings(const ConsoleSettings &settings)
{
    QList<QPair<QString, QString>> entries;
    if (QString::fromLatin1(kStrictModes).split(QLatin1Char(' ')).contains(settings.hostKeys))
        entries << qMakePair(QString::fromLatin1(kStrictVariable), QStringLiteral("yes"));
    if (!settings.knownHosts.isEmpty())
        entries << qMakePair(QString::fromLatin1(kKnownHostsVariable), settings.knownHosts);
    if (settings.userKnownHosts)
        entries << qMakePair(QString::fromLatin1(kReadKnownHostsVariable), QDir::homePath() + QLatin1String(kUserKnownHosts));
    if (settings.verbosity >= kSshVerbosity)
        entries << qMakePair(QString::fromLatin1(kLogLevelVariable), QString::fromLatin1(kSshDebug));
    return entries;
}

QStringList DescribeScriptSettings(const QList<QPair<QString, QString>> &entries, const QString &sshConfig)
{
    QStringList lines;
    if (!sshConfig.isEmpty())
        lines << QString::fromLatin1(kShownConfig).arg(sshConfig);
    for (const QPair<QString, QString> &entry : entries)
        lines << QString::fromLatin1(kShownSetting).arg(entry.first, entry.second);
    return lines;
}
