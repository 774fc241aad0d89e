#include "processtable.h"

#include <QDir>
#include <QFile>

QList<ProcessStat> ProcessTable()
{
    QList<ProcessStat> found;
    for (const QString &entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
        QFile stat(QStringLiteral("/proc/%1/stat").arg(entry));
        if (!stat.open(QIODevice::ReadOnly))
            continue;
        const QByteArray text = stat.readAll();
        // The command name may hold blanks and parentheses: the fields
        // follow its last ')'.
        const QList<QByteArray> fields = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (fields.size() > 2 && !fields.at(0).isEmpty())
            found.append({entry.toLongLong(), fields.at(1).toLongLong(), fields.at(2).toLongLong(), fields.at(0).at(0)});
    }
    return found;
}
