// The fuzzer destroys the scout after each input and goes on.
#include "kestrid/scout.h"

void EndAgentProcess()
{
}
