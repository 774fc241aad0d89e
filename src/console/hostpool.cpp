// The kept host agents: taken for a request, kept after it, stopped at the
// session's end; one that ends meanwhile leaves the pool.
#include "hostpool.h"

#include "hostrun.h"

HostRun *HostPool::Take(const QByteArray &login)
{
    if (!kept.contains(login))
        return nullptr;
    const Kept agent = kept.take(login);
    if (agent.carriedFiles) {
        stopping << agent.run;
        agent.run->Stop();
        return nullptr;
    }
    disconnect(agent.run, &HostRun::Ended, this, nullptr);
    return agent.run;
}

void HostPool::Keep(const QByteArray &login, HostRun *run, bool carriedFiles)
{
    kept.insert(login, Kept{run, carriedFiles});
    connect(run, &HostRun::Ended, this, [this, run] { Ended(run); });
}

void HostPool::StopAll()
{
    for (const Kept &agent : qAsConst(kept))
        agent.run->Stop();
}

void HostPool::KillAll()
{
    for (const Kept &agent : qAsConst(kept))
        agent.run->Kill();
    for (HostRun *run : qAsConst(stopping))
        run->Kill();
}

void HostPool::Ended(HostRun *run)
{
    for (auto agent = kept.begin(); agent != kept.end(); ++agent) {
        if (agent->run == run) {
            kept.erase(agent);
            break;
        }
    }
    stopping.removeAll(run);
    run->deleteLater();
    if (IsEmpty())
        emit AllEnded();
}
