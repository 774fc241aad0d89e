// The caller link under load: startup to connection, ping round trip and a
// pipelined burst of pings, the agent against the bare baseline peer.
#pragma once

#include "benchsetup.h"
#include "report.h"

void RunLinkBench(const BenchSetup &setup, Report &report);
