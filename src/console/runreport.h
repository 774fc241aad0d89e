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
};

// The lines under a run's reply.
QString RunDetail(const Run &run);
// The table of a command's runs.
QString RunTable(const QList<Run> &runs);
// "2 done, 1 failed, 3 running of 6", for the progress line.
QString RunCounts(const QList<Run> &runs);
// "2 done, 1 failed, 3 not started", the recap's last line.
QString RunTotals(const QList<Run> &runs);
// Whether the run ended well (a removal with nothing to remove too).
bool RunSucceeded(const Run &run);

// The JSON object of a run's reply, or of any other reply.
QJsonObject RunJson(const Run &run);
QJsonObject ReplyJson(const QByteArray &reply, double seconds);
