// The agent's trace file (<output directory>/Kestrid.trace, records ended
// by CR LF, appended by every run): follows the records this run adds, and
// gives the last ones on request.
#pragma once

#include <QByteArray>
#include <QList>
#include <QObject>
#include <QString>

class QTimer;

class TraceFollower : public QObject
{
    Q_OBJECT

public:
    // Starts at the file's present end, so that earlier runs are not shown.
    explicit TraceFollower(const QString &path, QObject *parent = nullptr);
    void Start();
    // Reads the complete lines written since the last look.
    void CatchUp();

    // The last `count` records of the file, without their CR LF.
    static QList<QByteArray> LastLines(const QString &path, int count);

signals:
    void LineWritten(const QByteArray &line);

private:
    QString path;
    qint64 offset = 0;
    QByteArray partial;
    QTimer *poll = nullptr;
};
