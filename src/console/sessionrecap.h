// What a session tells of its commands and the status it ends with: each
// command's table of hosts (and, in the JSON output, the same as one
// object), the failures kept for the summary at the end, and the hosts'
// outcomes, from which the status comes when the agent ended as asked.
#pragma once

#include "consoleoutput.h"
#include "exitstatus.h"
#include "options.h"
#include "runreport.h"

#include <QList>
#include <QStringList>

class SessionRecap
{
public:
    SessionRecap(const ConsoleSettings &settings, ConsoleOutput &out);

    // A command's hosts, one row each, and the totals by host.
    void ShowHosts(const QByteArray &typed, const QList<Run> &runs);
    // A command's ended runs, for the status.
    void AddRuns(const QList<Run> &runs);
    // A failure for the summary: where the line came from, the line as
    // shown, and what went wrong.
    void AddFailure(const QString &where, const QString &line, const QString &what);
    // The failures kept and where the agent's output is.
    void ShowSummary();
    // From what the hosts did; a person has seen each reply, so only a
    // script's failures count.
    int Status(bool script) const;

private:
    const ConsoleSettings &settings;
    ConsoleOutput &out;
    QStringList failures;   // "where: command: reply", for the summary
    HostOutcomes outcomes;  // what the hosts did, for the exit status
};
