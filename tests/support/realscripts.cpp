// The real remote scripts in a fake parent's working directory.
#include "realscripts.h"

#include "fakeparent.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

bool PlaceRealScripts(FakeParent &parent)
{
    const QStringList files = QStringLiteral(KESTRID_REMOTE_FILES).split(QLatin1Char(':'));
    for (const QString &name : files) {
        const QString source = QStringLiteral(KESTRID_SCRIPTS_DIR "/") + name;
        QDir(parent.dir()).mkpath(QFileInfo(name).path());
        QFile::remove(parent.path(name));
        if (!QFile::copy(source, parent.path(name)))
            return false;
    }
    QDir(parent.dir()).mkpath(QStringLiteral("state"));
    QDir(parent.dir()).mkpath(QStringLiteral("tmp"));
    parent.environment.insert(QStringLiteral("KESTRID_STATE_DIR"), parent.path(QStringLiteral("state")));
    parent.environment.insert(QStringLiteral("TMPDIR"), parent.path(QStringLiteral("tmp")));
    parent.environment.insert(QStringLiteral("KESTRID_SSH_CONFIG"), QStringLiteral("/dev/null"));
    parent.environment.insert(QStringLiteral("KESTRID_CONNECT_TIMEOUT"), QStringLiteral("5"));
    // Results beside the scripts, where the tests look, as the suite's
    // parent names its own directory.
    parent.environment.insert(QStringLiteral("KESTRID_RESULT_DIR"), parent.dir());
    parent.environment.remove(QStringLiteral("XDG_RUNTIME_DIR"));
    return true;
}

QStringList MasterSockets(const FakeParent &parent)
{
    QStringList sockets;
    QDirIterator files(parent.path(QStringLiteral("state/run")), QDir::System | QDir::Files | QDir::Hidden,
                       QDirIterator::Subdirectories);
    while (files.hasNext()) {
        const QString file = files.next();
        if (files.fileInfo().isSymLink() == false && !files.fileInfo().isFile())
            sockets << file;
    }
    return sockets;
}

QStringList ConnectionProcesses(const FakeParent &parent)
{
    const QByteArray dir = parent.path(QStringLiteral("state/run")).toUtf8();
    QStringList processes;
    const QStringList pids = QDir(QStringLiteral("/proc")).entryList({QStringLiteral("[0-9]*")}, QDir::Dirs);
    for (const QString &pid : pids) {
        QFile file(QStringLiteral("/proc/%1/cmdline").arg(pid));
        if (!file.open(QIODevice::ReadOnly))
            continue;
        QByteArray commandLine = file.readAll();
        if (commandLine.contains(dir))
            processes << pid + QLatin1Char(' ') + QString::fromUtf8(commandLine.replace('\0', ' '));
    }
    return processes;
}
