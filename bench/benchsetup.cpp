// Launching the agent and the baseline (see benchsetup.h).
#include "benchsetup.h"

#include "Common/buildsettings.h"

StringList AgentEnvironment(const StringList &extra)
{
    // The parent's own offline setting must not decide the host.
    return EnvironmentWith(extra, KESTRID_OFFLINE_VARIABLE);
}

bool LaunchAgent(LaunchedPeer &agent, const BenchSetup &setup, const Listener &listener,
                 const Workspace &workspace, AgentHost host)
{
    const StringList extra = host == AgentHost::Offline ? StringList {KESTRID_OFFLINE_VARIABLE "=yes"}
                                                        : StringList();
    const StringList arguments = {KESTRID_LAUNCH_CODE, workspace.Path(), std::to_string(listener.Port())};
    return agent.Launch(listener, workspace.Path(), setup.agent, arguments, AgentEnvironment(extra),
                        kConnectSeconds);
}

bool LaunchBaseline(LaunchedPeer &baseline, const BenchSetup &setup, const Listener &listener,
                    const Workspace &workspace, const std::string &mode)
{
    return baseline.Launch(listener, workspace.Path(), setup.baseline,
                           {mode, std::to_string(listener.Port())}, AgentEnvironment(), kConnectSeconds);
}
