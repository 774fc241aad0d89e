// The command in flight: the line as typed and where it came from, the
// runs it started (one a target, a removal's reboot after its removal),
// the failures its replies reported, the time since it was sent, and
// what it still waits for.
#pragma once

#include "runreport.h"
#include "statusrecords.h"

#include <QByteArray>
#include <QByteArrayList>
#include <QElapsedTimer>
#include <QList>
#include <QString>

#include <optional>

class PendingCommand
{
public:
    explicit PendingCommand(const QString &resultDir) : resultDir(resultDir) {}

    // A new command: its line as shown, nothing run yet, the clock started.
    void Begin(const QByteArray &shownLine);
    double Elapsed() const { return sinceSent.elapsed() / 1000.0; }
    // The run of `step` on the host of `login`, or null.
    Run *RunOf(const QByteArray &login, const QByteArray &step);
    // Whether a run on the host of `login` did not succeed.
    bool Failed(const QByteArray &login) const;
    // A run's end: its reply, and the reason and port its record gives
    // (else the reply's own words).
    void Settle(Run *run, const QByteArray &reply, const std::optional<StatusRecord> &record, bool attributed) const;
    // What still runs ("install of admin@web1, admin@web2"), what the
    // command waits for (`stopping`: the agent's stop), and the progress
    // line of both.
    QString StillRunning() const;
    QString WaitingFor(bool stopping) const;
    QString ProgressLine(bool stopping) const;

    QByteArray typed;           // the command as the user gave it, as shown
    QString where;              // where it came from: --run, or a script's line
    QByteArrayList failures;    // the failures its replies reported
    QList<Run> runs;
    QElapsedTimer sinceSent;

private:
    QString resultDir;
};
