// What the measurements share: the programs under measurement and the way
// the parent launches each of them.
#pragma once

#include "launchedpeer.h"
#include "workspace.h"

#include <string>

struct BenchSetup
{
    std::string agent; // the Kestrid binary
    std::string baseline; // the bare baseline peer
};

// How the agent finds its parent: by the name "localhost", as launched by
// default, or straight at 127.0.0.1 in offline mode.
enum class AgentHost { Localhost, Offline };

constexpr double kConnectSeconds = 10;

// The agent as the parent launches it: launch code, output directory, port,
// working directory `workspace`, the benchmark's environment.
bool LaunchAgent(LaunchedPeer &agent, const BenchSetup &setup, const Listener &listener,
                 const Workspace &workspace, AgentHost host = AgentHost::Localhost);
// The baseline in "connect" or "echo" mode.
bool LaunchBaseline(LaunchedPeer &baseline, const BenchSetup &setup, const Listener &listener,
                    const Workspace &workspace, const std::string &mode);
// The agent's environment, `extra` appended.
StringList AgentEnvironment(const StringList &extra = StringList());
