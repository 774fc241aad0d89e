// Starting a sibling script with an exact environment block, in a process
// group of its own.
#include "scriptprocess.h"

#include <QByteArray>

#include <array>
#include <csignal>
#include <fcntl.h>
#include <poll.h>
#include <sys/prctl.h>
#include <sys/stat.h>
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

// A start that fails leaves one descriptor open in Qt 6.4's QProcess: the
// write end of the pipe on which the child reports its exec, whose read end
// is closed (seen with strace; one more per failed start until the agent can
// open nothing). A start takes the lowest free numbers and closes all it
// opened but that one, so the numbers free before it tell which one it is.
class StartDescriptors
{
public:
    // The lowest free descriptor numbers, enough for every pipe and the
    // process descriptor of one start.
    StartDescriptors()
    {
        for (int &number : free)
            number = open("/dev/null", O_RDONLY | O_CLOEXEC);
        for (int number : free) {
            if (number >= 0)
                close(number);
        }
    }

    // After a failed start: closes what was free before it and is now the
    // write end of a pipe nobody reads.
    void CloseLeftOpen() const
    {
        for (int number : free) {
            if (number >= 0 && isOrphanedPipeWriteEnd(number))
                close(number);
        }
    }

private:
    static bool isOrphanedPipeWriteEnd(int fd)
    {
        struct stat status;
        if (fstat(fd, &status) != 0 || !S_ISFIFO(status.st_mode))
            return false;
        const int flags = fcntl(fd, F_GETFL);
        if (flags < 0 || (flags & O_ACCMODE) != O_WRONLY)
            return false;
        struct pollfd end = {fd, POLLOUT, 0};
        return poll(&end, 1, 0) == 1 && (end.revents & POLLERR);
    }

    std::array<int, 12> free;
};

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
    const StartDescriptors descriptors;
    char **const agentEnvironment = environ;
    environ = envp.data();
    start(program, QStringList(), QIODevice::ReadWrite);
    environ = agentEnvironment;
    if (waitForStarted(kStartTimeoutMs))
        return true;
    descriptors.CloseLeftOpen();
    return false;
}

void ScriptProcess::SignalGroup(int signal)
{
    const qint64 pid = processId();
    if (pid > 0)
        killpg(pid_t(pid), signal);
}
