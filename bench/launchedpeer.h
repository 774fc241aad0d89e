// A program the benchmark starts and that connects back to it, the agent
// or the baseline: its process, its link and the time from spawn to
// connection. A peer still running when the object goes is killed.
#pragma once

#include "children.h"
#include "parentlink.h"

#include <memory>
#include <string>

class LaunchedPeer
{
public:
    LaunchedPeer() = default;
    ~LaunchedPeer();
    LaunchedPeer(const LaunchedPeer &) = delete;
    LaunchedPeer &operator=(const LaunchedPeer &) = delete;

    // Starts `program` in `directory` and accepts its connection within
    // `seconds`; false when it did not connect (it is killed then).
    bool Launch(const Listener &listener, const std::string &directory, const std::string &program,
                const StringList &arguments, const StringList &environment, double seconds);

    pid_t Pid() const { return pid; }
    double ConnectSeconds() const { return connectSeconds; }
    BenchClock::time_point SpawnedAt() const { return spawnedAt; }
    Link &Connection() { return *link; }

    // The agent's orderly stop: "i stop" answered by "i stop 0\n", status 0.
    bool StopAgent();
    // The baseline ends when the parent closes: status 0.
    bool StopBaseline();
    // Reaps the ended or ending peer: true for exit status 0.
    bool Reap(double seconds);

private:
    pid_t pid = -1;
    std::unique_ptr<Link> link;
    double connectSeconds = 0;
    BenchClock::time_point spawnedAt;
};
