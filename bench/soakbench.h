// The soak: one agent's life with 1,000,000 pings and 10,000 script runs,
// its memory and open descriptors read after each round.
#pragma once

#include "benchsetup.h"
#include "report.h"

void RunSoakBench(const BenchSetup &setup, Report &report);
