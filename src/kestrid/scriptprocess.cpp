// Starting a sibling script with an exact environment block.
#include "scriptprocess.h"

#include <unistd.h>

namespace {
constexpr int kStartTimeoutMs = 30000;
}

ScriptProcess::ScriptProcess(const QStringList &entries)
{
    for (char **entry = environ; *entry; ++entry)
        block.emplace_back(*entry);
    for (const QString &entry : entries)
        block.push_back(entry.toUtf8());
    for (QByteArray &entry : block)
        envp.push_back(entry.data());
    envp.push_back(nullptr);

    // Runs in the child, which may share the agent's memory until it
    // executes: nothing is allocated and nothing of the agent's is changed.
    // If execve fails, QProcess's own attempt fails the same way and reports
    // the failure to start.
    setChildProcessModifier([this] { execve(argv[0], argv, envp.data()); });
}

bool ScriptProcess::StartScript(const QString &program)
{
    programPath = program.toUtf8();
    argv[0] = programPath.data();
    setProcessChannelMode(QProcess::SeparateChannels);
    start(program, QStringList(), QIODevice::ReadWrite);
    return waitForStarted(kStartTimeoutMs);
}
