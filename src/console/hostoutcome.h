// What a command did on each host, from the evidence its runs left (the
// replies' codes, the status records' outcomes, a reboot's new boot id):
// one row per host, however many runs it took, saying whether the host was
// changed or left as it was, and the totals by host ("4 hosts: 1 changed,
// 3 unchanged").
#pragma once

#include "runreport.h"

#include <QJsonObject>
#include <QList>
#include <QString>

struct HostOutcome {
    Target target;
    QString what;           // "installed", "removed, rebooted and back after 12 s", "host unreachable", ...
    int code = -1;          // the code of the run that decided (the failed one, else the last)
    bool done = false;      // every run of the host answered
    bool changed = false;   // the evidence says the host was changed
    bool failed = false;
    bool notStarted = false;
    double seconds = 0;
    QString detail;         // a failure's reason, or a discovery's facts
    QString facts;
};

// The words for what a successful run did, from its record's outcome
// ("removed", "was not installed"); empty when the record says nothing.
QString OutcomeWords(const Run &run);
// The hosts of a command's runs, in the order of their first run.
QList<HostOutcome> HostOutcomes(const QList<Run> &runs);
// The table of them, one row a host, and the totals line.
QString HostTable(const QList<HostOutcome> &hosts);
// "  4 hosts: 1 changed, 3 unchanged" (", 1 failed", ", 2 not started"
// when there are such): every host counts once, a failed one as failed.
QString HostTotals(const QList<HostOutcome> &hosts);
// The recap as JSON: the command, each host with its `changed` field, the
// totals by host.
QJsonObject RecapJson(const QByteArray &command, const QList<HostOutcome> &hosts);
