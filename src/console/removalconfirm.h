// The confirmation of a removal: what it acts on is shown, and on a
// terminal confirmed first.
#pragma once

#include "installedhosts.h"
#include "options.h"

#include <QList>
#include <QString>

class ConsoleOutput;
class Interrupts;
struct ConsoleCommand;

// What `command` acts on is shown first: the hosts it removes from
// (`removing`, for a removal that names its hosts or the bare one), else
// every target described to the agent (`described`, and `describedCount`
// in all, counting those of raw lines). On a terminal it is then
// confirmed; without one only --yes lets it run (`refusal` then says why
// not). True when it may be sent.
bool ConfirmRemoval(const ConsoleCommand &command, const QList<InstalledHosts::Host> &removing, int describedCount,
                    const QList<Target> &described, const ConsoleSettings &settings, ConsoleOutput &out,
                    Interrupts *interrupts, QString *refusal);
