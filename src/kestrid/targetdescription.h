// Describing the target: the install request and the parent's
// host-information answer both fill the one target record from the same
// fields and append it to the RemoteService list. What sets them apart is
// given as a DescribingRequest by their families (install, removal).
#pragma once

#include "familycontext.h"

class RequestView;

struct DescribingRequest
{
    // Reply and trace text for fewer than seven blanks; %1 = the blanks.
    const char *tooFewBlanks;
    // Reply and trace text for a refused service-argument count; %1 = it.
    const char *badCount;
    // Traced once the target is filled; null for none.
    const char *tracedAfterTarget;
    // Traced once the service arguments are copied.
    const char *tracedAfterArgs;
    bool hasSkipFlag;
};

// Fills the target record and appends it to the RemoteService list; false
// (the refusal answered) when the line does not describe one.
bool DescribeTarget(const RequestView &request, const DescribingRequest &how, FamilyContext &context);
