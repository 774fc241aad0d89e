// The return of a rebooted host, on evidence only: after the agent
// scheduled the reboot (and its stop checked the shutdown), the host is
// discovered again and again, each look in an agent of its own, until its
// boot id differs from the one the reboot run read before it scheduled,
// or the time allowed runs out. A host that answers with its old boot id
// has not rebooted yet; one that does not answer is not back.
#pragma once

#include "agentlink.h"
#include "inventory.h"

#include <QByteArray>
#include <QElapsedTimer>
#include <QObject>
#include <QString>

class HostRun;
class QTimer;

class RebootWatch : public QObject
{
    Q_OBJECT

public:
    // `launch`: the host's agents', with a result directory of the watch's
    // own; `bootBefore`: the boot id before the reboot; `limitMs`: how long
    // the host may take to come back.
    RebootWatch(const AgentLaunch &launch, const Target &target, const QByteArray &password,
                const QByteArray &bootBefore, int limitMs, QObject *parent = nullptr);
    ~RebootWatch() override;

    void Start();
    // Ends the look under way; Done follows.
    void Stop();

    // Whether `bootId` has the form of a boot id (a UUID in lower case).
    static bool IsBootId(const QByteArray &bootId);

signals:
    // `back`: the host answered with a new boot id; else `why` says what
    // was seen last.
    void Done(bool back, const QString &why);

private:
    void Look();
    void LookEnded();
    void Finish(bool back, const QString &why);

    AgentLaunch launch;
    Target target;
    QByteArray password;
    QByteArray bootBefore;
    int limitMs;
    QString resultPath;
    QTimer *limit;
    QTimer *pause;
    HostRun *look = nullptr;
    int lookCode = -1;
    QString lastSeen;
    bool stopping = false;
    bool cutShort = false;  // the session stopped the watch
    bool finished = false;
};
