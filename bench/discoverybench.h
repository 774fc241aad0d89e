// OS discovery of real test hosts (tests/hosts/testhosts.sh): 1, 5 and 20
// hosts discovered at once through the agent ("d Kestrid" lines sent
// together, the real quilm0.sh), taking turns with the floor, a bare parallel
// `sshpass ssh HOST 'uname -a; cat /etc/os-release'` to the same hosts.
// Needs root, like the test hosts.
#pragma once

#include "benchsetup.h"
#include "report.h"

void RunDiscoveryBench(const BenchSetup &setup, Report &report);
