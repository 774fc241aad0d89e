// Starting a sibling script with an exact environment block, in a process
// group of its own.
#include "scriptprocess.h"

#include <QByteArray>

#include <csignal>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <unistd.h>
#include <vector>

namespace {

constexpr int kStartTimeoutMs = 30000;

rlim_t childDescriptorLimit = RLIM_INFINITY;
// The agent, as its children see their parent while it lives.
pid_t agentPid = 0;

// Runs in the child between fork and exec: only async-signal-safe calls.
// A script ends with the agent however the agent ends (SIGKILL, the OOM
// killer): it is sent SIGTERM then, and its trap ends what it started. An
// agent gone before the request is made has left the child to another
// parent already.
void prepareChild()
{
    setpgid(0, 0);
    prctl(PR_SET_PDEATHSIG, SIGTERM);
    if (getppid() != agentPid)
        raise(SIGTERM);
    if (childDescriptorLimit != RLIM_INFINITY) {
        struct rlimit limit;
        if (getrlimit(RLIMIT_NOFILE, &limit) == 0 && childDescriptorLimit < limit.rlim_cur) {
            limit.rlim_cur = childDescriptorLimit;
            setrlimit(RLIMIT_NOFILE, &limit);
        }
    }
}

} // namespace

void SetChildDescriptorLimit(quint64 limit)
{
    childDescriptorLimit = rlim_t(limit);
}

ScriptProcess::ScriptProcess()
{
    setChildProcessModifier(prepareChild);
}

bool ScriptProcess::StartScript(const QString &program, const QStringList &entries)
{
    std::vector<QByteArray> block;
    for (char **entry = environ; *entry; ++entry)
        block.emplace_back(*entry);
    for (const QString &entry : entries)
        block.push_back(entry.toUtf8());
    std::vector<char *> envp;
    for (QByteArray &entry : block)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    setProcessChannelMode(QProcess::SeparateChannels);
    // Given no environment of its own, QProcess executes the child with
    // `environ`, so the block stands in for it while the child is made: the
    // one attempt to execute uses exactly this block, and an environment the
    // system refuses fails the start instead of running the script without
    // its entries. start() returns once the child has executed or failed;
    // one thread, so nothing else reads `environ` meanwhile.
    agentPid = getpid();
    char **const agentEnvironment = environ;
    environ = envp.data();
    start(program, QStringList(), QIODevice::ReadWrite);
    environ = agentEnvironment;
    return waitForStarted(kStartTimeoutMs);
}

void ScriptProcess::SignalGroup(int signal)
{
    const qint64 pid = processId();
    if (pid > 0)
        killpg(pid_t(pid), signal);
}
