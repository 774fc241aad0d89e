// The caller link under load: startup to connection, ping round trip and a
// pipelined burst of pings, the agent against a baseline peer that makes the
// same trace writes (the targets) and a bare one (the floor).
#pragma once

#include "benchsetup.h"
#include "report.h"

void RunLinkBench(const BenchSetup &setup, Report &report);
