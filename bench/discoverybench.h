// OS discovery of real test hosts (tests/hosts/testhosts.sh): 1, 5, 20 and
// 50 hosts discovered at once through the agent ("d Kestrid" lines sent
// together, the real quilm0.sh), taking turns with two floors to the same
// hosts: bare parallel `sshpass ssh HOST 'uname -a; cat /etc/os-release'`
// (fresh logins) for the agent's first round, and the same command through
// the agent's own open master connections for its later rounds. Needs root,
// like the test hosts.
#pragma once

#include "benchsetup.h"
#include "report.h"

void RunDiscoveryBench(const BenchSetup &setup, Report &report);
