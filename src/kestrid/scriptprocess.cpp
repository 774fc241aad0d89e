// Starting a sibling script with an exact environment block.
#include "scriptprocess.h"

#include <QByteArray>

#include <unistd.h>
#include <vector>

namespace {
constexpr int kStartTimeoutMs = 30000;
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
    char **const agentEnvironment = environ;
    environ = envp.data();
    start(program, QStringList(), QIODevice::ReadWrite);
    environ = agentEnvironment;
    return waitForStarted(kStartTimeoutMs);
}
