// The processes of this machine as /proc shows them now: what the tests of
// runs that must end (a killed agent, a removal's fan-out) look for.
#pragma once

#include <QList>

struct ProcessStat
{
    qint64 pid;
    qint64 parent;
    qint64 group;
    char state;
};

// Every process, zombies included; one that ends while it is read is left out.
QList<ProcessStat> ProcessTable();
