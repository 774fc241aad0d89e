// The real remote scripts in a fake parent's working directory.
#include "realscripts.h"

#include "fakeparent.h"

#include <QDir>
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
    return true;
}
