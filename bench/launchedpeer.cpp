// A launched peer (see launchedpeer.h).
#include "launchedpeer.h"

#include <sys/wait.h>

namespace {

constexpr double kStopSeconds = 10;
constexpr double kKillSeconds = 5;

} // namespace

LaunchedPeer::~LaunchedPeer()
{
    link.reset();
    if (pid > 0)
        WaitOrKill(pid, 0);
}

bool LaunchedPeer::Launch(const Listener &listener, const std::string &directory,
                          const std::string &program, const StringList &arguments,
                          const StringList &environment, double seconds)
{
    const Deadline deadline(seconds);
    spawnedAt = BenchClock::now();
    pid = SpawnIn(directory, program, arguments, environment);
    if (pid < 0)
        return false;
    if (!listener.WaitPending(deadline)) {
        WaitOrKill(pid, 0);
        pid = -1;
        return false;
    }
    connectSeconds = SecondsBetween(spawnedAt, BenchClock::now());
    const int fd = listener.Accept(deadline);
    if (fd < 0)
        return false;
    link = std::make_unique<Link>(fd);
    return true;
}

bool LaunchedPeer::StopAgent()
{
    const Deadline deadline(kStopSeconds);
    std::string reply;
    const bool answered = link->Send("i stop\n", deadline) && link->ReadLine(reply, deadline)
                          && reply == "i stop 0\n";
    return Reap(kKillSeconds) && answered;
}

bool LaunchedPeer::StopBaseline()
{
    const bool closed = link->CloseAndDrain(Deadline(kStopSeconds));
    return Reap(kKillSeconds) && closed;
}

bool LaunchedPeer::Reap(double seconds)
{
    const int status = WaitOrKill(pid, seconds);
    pid = -1;
    link.reset();
    return status >= 0 && WIFEXITED(status) && WEXITSTATUS(status) == 0;
}
