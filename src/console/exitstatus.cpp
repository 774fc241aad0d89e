// The exit status of the hosts' outcomes.
#include "exitstatus.h"

namespace {
constexpr int kUnreachableCode = 3; // the scripts' "host unreachable"
}

void HostOutcomes::Add(const QList<Run> &runs)
{
    for (const Run &run : runs) {
        if (!run.done || RunSucceeded(run) || run.agentsOwn)
            continue;
        if (run.code == kUnreachableCode)
            unreachable = true;
        else
            failed = true;
    }
}

int HostOutcomes::Status(bool failuresReported, int otherwise) const
{
    if (!failuresReported)
        return 0;
    if (unreachable)
        return kUnreachableStatus;
    if (failed)
        return kHostFailedStatus;
    return otherwise;
}
