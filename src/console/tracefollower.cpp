// Following the trace. The agent flushes each trace line as it writes it;
// a short poll picks new lines up, and the console catches up before it
// shows a reply, so trace lines and replies appear in the order they came.
// A record ends with CR LF; a bare line feed inside one (a received
// command's own, for instance) is part of it.
#include "tracefollower.h"

#include <QFile>
#include <QTimer>

namespace {

constexpr int kPollMs = 100;
const QByteArray kRecordEnd = "\r\n";

// The complete records of `bytes`; what follows the last record's end is
// not one yet.
QList<QByteArray> splitLines(const QByteArray &bytes)
{
    QList<QByteArray> lines;
    for (qsizetype start = 0, end = 0; (end = bytes.indexOf(kRecordEnd, start)) >= 0; start = end + kRecordEnd.size())
        lines << bytes.mid(start, end - start);
    return lines;
}

} // namespace

TraceFollower::TraceFollower(const QString &path, QObject *parent)
    : QObject(parent), path(path), offset(QFile(path).size()), poll(new QTimer(this))
{
    connect(poll, &QTimer::timeout, this, &TraceFollower::CatchUp);
}

void TraceFollower::Start()
{
    poll->start(kPollMs);
}

void TraceFollower::CatchUp()
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return;
    if (file.size() < offset)
        offset = 0; // replaced by a new file
    file.seek(offset);
    const QByteArray bytes = partial + file.readAll();
    offset = file.pos();
    const qsizetype last = bytes.lastIndexOf(kRecordEnd);
    const qsizetype end = last < 0 ? 0 : last + kRecordEnd.size();
    partial = bytes.mid(end);
    for (const QByteArray &line : splitLines(bytes.left(end)))
        emit LineWritten(line);
}

QList<QByteArray> TraceFollower::LastLines(const QString &path, int count)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return {};
    QList<QByteArray> lines = splitLines(file.readAll());
    return lines.mid(qMax<qsizetype>(0, lines.size() - count));
}
