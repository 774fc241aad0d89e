// How the agent's way out (CScout::EndProcess) ends the process: at once,
// with status 0, nothing torn down after it. Its own file, so that the
// fuzzer's build, which makes a new scout for each input, can keep running
// instead (fuzz/fakeprocessend.cpp).
#include "scout.h"

#include <cstdlib>

void EndAgentProcess()
{
    exit(0);
}
