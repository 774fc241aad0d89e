// The host agents a session keeps: after an install or a removal the
// host's agent stays, connected and with its master connection open, so
// that the session's next request for that host goes through it and logs
// in no more. A kept agent serves a request only when it does there what
// a fresh one would: the agent keeps the files of every request it took,
// so one that took files serves no further request (a fresh one does),
// and one that rebooted its host is never kept (its stop confirms the
// shutdown). The removal a kept agent runs once per entry of its target
// list; each run removes the one service described last, from its one
// host.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QObject>

class HostRun;

class HostPool : public QObject
{
    Q_OBJECT

public:
    explicit HostPool(QObject *parent = nullptr) : QObject(parent) {}

    // The agent kept for `login`, out of the pool, when it may serve the
    // next request; else null (an agent that may not is stopped).
    HostRun *Take(const QByteArray &login);
    // Keeps `run` for `login`; `carriedFiles`: one of its requests carried files.
    void Keep(const QByteArray &login, HostRun *run, bool carriedFiles);
    void StopAll();
    void KillAll();
    bool IsEmpty() const { return kept.isEmpty() && stopping.isEmpty(); }

signals:
    // The last kept agent ended.
    void AllEnded();

private:
    void Ended(HostRun *run);

    struct Kept {
        HostRun *run = nullptr;
        bool carriedFiles = false;
    };
    QMap<QByteArray, Kept> kept;
    QList<HostRun *> stopping;  // taken out as unfit, ending
};
