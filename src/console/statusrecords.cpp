// Reading the status records.
#include "statusrecords.h"

#include "privatedirs.h"

#include <QDir>
#include <QFile>

namespace {

const char kPattern[] = "*.status";
// Far more than a record of a few lines needs.
constexpr qint64 kMaxRecordBytes = 1024 * 1024;

std::optional<StatusRecord> parse(const QByteArray &text)
{
    StatusRecord record;
    bool hasCode = false;
    for (const QByteArray &line : text.split('\n')) {
        const qsizetype equals = line.indexOf('=');
        if (equals <= 0)
            continue;
        const QByteArray key = line.left(equals);
        const QByteArray value = line.mid(equals + 1);
        if (key == "target") {
            const qsizetype colon = value.lastIndexOf(':');
            record.login = value.left(colon);
            record.port = colon < 0 ? QByteArray() : value.mid(colon + 1);
        } else if (key == "step") {
            record.step = value;
        } else if (key == "code") {
            record.code = value.toInt(&hasCode);
        } else if (key == "reason") {
            record.reason = QString::fromUtf8(value);
        } else if (key == "ended") {
            record.ended = value.toDouble();
        } else if (key == "outcome") {
            record.outcome = value;
        } else if (key == "boot_id") {
            record.bootId = value;
        }
    }
    if (!hasCode || record.step.isEmpty())
        return std::nullopt;
    return record;
}

} // namespace

void StatusRecords::Collect()
{
    QDir records(dir);
    const QStringList names = records.entryList({QString::fromLatin1(kPattern)}, QDir::Files, QDir::Name);
    for (const QString &name : names) {
        // By descriptor, as a regular file of this user's only.
        QByteArray text;
        bool missing = false;
        const bool read = ReadTrustedFile(records.filePath(name), kMaxRecordBytes, &text, &missing).isEmpty();
        QFile::remove(records.filePath(name));
        const std::optional<StatusRecord> record = read ? parse(text) : std::nullopt;
        if (record)
            pool << *record;
    }
}

std::optional<StatusRecord> StatusRecords::Take(const QByteArray &step, int code, const QList<QByteArray> &logins)
{
    Collect();
    qsizetype best = -1;
    for (qsizetype i = 0; i < pool.size(); ++i) {
        const StatusRecord &record = pool.at(i);
        if (record.step != step || record.code != code || (!logins.isEmpty() && !logins.contains(record.login)))
            continue;
        if (best < 0 || record.ended < pool.at(best).ended)
            best = i;
    }
    if (best < 0)
        return std::nullopt;
    return pool.takeAt(best);
}
