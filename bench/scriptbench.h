// Script runs under load: spawn-to-reply latency of an install run against
// a bare posix_spawn and waitpid of the same script, the agent's memory over
// many install runs, and its CPU time during an unconfirmed stop.
#pragma once

#include "benchsetup.h"
#include "report.h"

void RunScriptBench(const BenchSetup &setup, Report &report);
