// Installs and removals of the suite's service on 20 and 50 real test
// hosts (tests/hosts/testhosts.sh) through the operator console, as an
// operator runs them: an install session, a removal session of its own
// (`remove SERVICE all`, fresh logins), and one session that installs and
// then removes (its host agents kept, one login a host), taking turns with
// the floor, the same work done by bare parallel `sshpass ssh HOST 'sudo -S
// sh -c ...'` (unit file, daemon-reload, enable, start; stop, disable,
// removal, daemon-reload). Needs root, like the test hosts.
#pragma once

#include "benchsetup.h"
#include "report.h"

void RunServiceBench(const BenchSetup &setup, Report &report);
