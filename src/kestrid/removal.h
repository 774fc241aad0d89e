// What the removal family (removal.cpp) alone keeps between requests.
#pragma once

#include <QString>

// The reboot wish of the last removal request (rebootAfterRemove,
// rebootDelay and rebootMessage): kept while the agent asks the parent for
// the target's description, then handed to the reboot run.
struct PendingReboot
{
    bool rebootAfterRemove = false;
    // Whole minutes in decimal, or "now".
    QString rebootDelay;
    // Everything after the request's fourth blank, its line end included.
    QString rebootMessage;
};
