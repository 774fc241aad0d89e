// Watches every process of this machine for a secret.
#include "secretwatch.h"

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMutexLocker>

#include <chrono>

namespace {
QByteArray readProcFile(const QByteArray &pid, const char *name)
{
    QFile file(QStringLiteral("/proc/%1/%2").arg(QString::fromLatin1(pid), QLatin1String(name)));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}
} // namespace

SecretWatch::SecretWatch(const QByteArray &secret, qint64 environmentHolder, Scope scope)
    : secret(secret), environmentHolder(QByteArray::number(environmentHolder)), scope(scope),
      sampler([this] { sample(); })
{
}

SecretWatch::~SecretWatch()
{
    stop();
}

QStringList SecretWatch::stop()
{
    running = false;
    if (sampler.joinable())
        sampler.join();
    QMutexLocker lock(&mutex);
    return found + environmentHits.values();
}

void SecretWatch::sample()
{
    while (running) {
        const QStringList pids = QDir(QStringLiteral("/proc")).entryList({QStringLiteral("[0-9]*")}, QDir::Dirs);
        for (const QString &pid : pids)
            check(pid.toLatin1());
        ++roundCount;
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
}

void SecretWatch::check(const QByteArray &pid)
{
    QByteArray commandLine = readProcFile(pid, "cmdline");
    if (commandLine.isEmpty())
        return;
    const bool inCommandLine = commandLine.contains(secret);
    const bool inEnvironment = !inCommandLine && scope == CommandLinesAndEnvironments && pid != environmentHolder
        && readProcFile(pid, "environ").contains(secret);
    commandLine.replace('\0', ' ');
    const QString line = QStringLiteral("pid %1 (%2): ").arg(QString::fromLatin1(pid), QString::fromUtf8(commandLine));
    QMutexLocker lock(&mutex);
    if (inCommandLine)
        found << line + QStringLiteral("command line");
    else if (inEnvironment)
        environmentHits.insert(pid, line + QStringLiteral("environment"));
    else
        environmentHits.remove(pid);
}

QStringList FilesHolding(const QString &dir, const QByteArray &secret)
{
    QStringList holding;
    QDirIterator files(dir, QDir::Files | QDir::Hidden | QDir::System, QDirIterator::Subdirectories);
    while (files.hasNext()) {
        QFile file(files.next());
        if (file.open(QIODevice::ReadOnly) && file.readAll().contains(secret))
            holding << file.fileName();
    }
    return holding;
}
