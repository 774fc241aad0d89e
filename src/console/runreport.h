// What the console shows of the runs of one command: under each reply, its
// target, what its code means and the run's reason; at the end of a command
// with several runs, a table of them; on a terminal, a progress line; with
// --json, one JSON object per reply.
#pragma once

#include "facts.h"
#include "inventory.h"
#include "replyfields.h"

#include <QByteArray>
#include <QJsonObject>
#include <QList>
#include <QString>

// One script run the agent makes for a command: a discovery or an install
// of one target, a removal of one described target, the reboot.
struct Run {
    Run(const Target &target, const QByteArray &step) : target(target), step(step) {}

    Target target;
    QByteArray step;        // the status records' step: discovery, install, remove, reboot
    bool done = false;
    bool notStarted = false; // left out: a batch before failed, or the session stopped
    QByteArray reply;
    int code = -1;
    QString reason;         // the run's last error line, or the reply's own words
    bool attributed = true; // false: no status record said whose reply it was
    bool agentsOwn = false; // the agent's own refusal ("Unable to start ..."), not a script's code
    double seconds = 0;
    QString resultPath;     // a discovery's result document
    QList<Fact> facts;
    QByteArray outcome;     // what its status record says the run did (empty: it says nothing)
    QByteArray bootId;      // a reboot's: the target's boot id before it
    QByteArray verb;        // an install's systemctl verb
    bool rebootAsked = false; // a removal's: the command asked for a reboot after it
    // A reboot's return, watched by the boot id: not yet, back with a new
    // one after `backSeconds`, or not within the time allowed (`why`).
    enum class Return { Unwatched, Back, NotBack };
    Return back = Return::Unwatched;
    double backSeconds = 0;
    QString notBackWhy;
};

// The lines under a run's reply.
QString RunDetail(const Run &run);
// "2 done, 1 failed, 3 running of 6", for the progress line.
QString RunCounts(const QList<Run> &runs);
// Whether the run ended well (a removal with nothing to remove too; a
// reboot only when the target came back, or while it is watched).
bool RunSucceeded(const Run &run);
// The line under a reboot's reply once its return is known.
QString ReturnDetail(const Run &run);

// The JSON object of a run's reply, or of any other reply.
QJsonObject RunJson(const Run &run);
QJsonObject ReplyJson(const QByteArray &reply, double seconds);
