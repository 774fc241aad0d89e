// The console's exit status from what its commands' hosts did, as the
// configuration tool's operators read it: 0 all well, 2 a host failed,
// 4 a host was unreachable (the scripts' code 3, remote/README.md), 1 a
// usage or local error (a refused line, an agent's refusal of a line).
#pragma once

#include "runreport.h"

#include <QList>

constexpr int kHostFailedStatus = 2;
constexpr int kUnreachableStatus = 4;
// Besides the agent's own: a local failure, no agent, an interrupt, a signal.
constexpr int kFailedStatus = 1;
constexpr int kNoAgentStatus = 3;
constexpr int kInterruptedStatus = 130;
constexpr int kSignalBase = 128;

class HostOutcomes
{
public:
    // The ended runs of one command.
    void Add(const QList<Run> &runs);
    // With failures reported (else 0): 4, 2, or `otherwise`.
    int Status(bool failuresReported, int otherwise) const;

private:
    bool failed = false;
    bool unreachable = false;
};
