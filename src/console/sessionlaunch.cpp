// How a session launches its agents (sessionlaunch.h).
#include "sessionlaunch.h"

#include "scriptsettings.h"
#include "sshconfigfile.h"

#include <QDir>
#include <QFile>
#include <QRandomGenerator>

namespace {

const char kSshConfigName[] = "/ssh_config";
const char kSshConfigVariable[] = "KESTRID_SSH_CONFIG";
const char kUserSshConfig[] = "/.ssh/config";
const char kNoConfig[] = "/dev/null";

constexpr int kKeysWordBytes = 18;

} // namespace

QByteArray RandomKeysWord()
{
    QByteArray bytes(kKeysWordBytes, '\0');
    QRandomGenerator::system()->fillRange(reinterpret_cast<quint32 *>(bytes.data()), kKeysWordBytes / 4);
    return "keys-" + bytes.toHex();
}

AgentLaunch SessionLaunch(const ConsoleSettings &settings, const Inventory &inventory, const QByteArray &keysWord,
                          SshConfigFile *sshConfig)
{
    AgentLaunch launch;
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
    if (sshConfig->Create(settings.privateDir + QLatin1String(kSshConfigName), include, inventory.ConfiguredHosts()))
        launch.sshConfig = sshConfig->Path();
    launch.settings = ScriptSettings(settings);
    launch.becomeFd = settings.becomeFd;
    return launch;
}
