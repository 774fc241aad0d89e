// The status records the scripts write for the console's agent (see
// remote/status_record.sh): one file per run in a directory of this
// session's own, naming the run's target, its step, its exit code and its
// last error line. The protocol's replies name no host; a record is
// written before its run ends, so by the time its reply arrives the record
// is there, and it tells whose reply it is.
#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <optional>

struct StatusRecord {
    QByteArray login;   // "user@host", as the protocol line named them
    QByteArray port;
    QByteArray step;    // discovery, install, remove, reboot, check
    int code = -1;
    QString reason;
    double ended = 0;   // seconds since the epoch
    QByteArray outcome; // what a successful service run did (installed, reinstalled, skipped, removed, absent, foreign, scheduled)
    QByteArray bootId;  // a reboot run's: the target's boot id before it
};

class StatusRecords
{
public:
    explicit StatusRecords(const QString &dir) : dir(dir) {}

    // Of the records for `step` with `code` whose login is one of
    // `logins` (any, when empty), takes the one that ended first.
    std::optional<StatusRecord> Take(const QByteArray &step, int code, const QList<QByteArray> &logins);

private:
    // Reads the records written since the last look; each file is read
    // once, then removed.
    void Collect();

    QString dir;
    QList<StatusRecord> pool;
};
