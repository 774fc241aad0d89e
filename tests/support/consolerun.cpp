// The console tests' fixture.
#include "consolerun.h"

#include <QDir>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>

namespace {
constexpr int kRunLimitMs = 120000;
}

ConsoleRun::ConsoleRun()
{
    environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    environment.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    environment.insert(QStringLiteral("HOME"), dir());
    environment.insert(QStringLiteral("XDG_STATE_HOME"), stateDir());
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
        const QString value = qEnvironmentVariable(name);
        if (!value.isEmpty())
            environment.insert(QString::fromLatin1(name), value);
    }
}

void ConsoleRun::writeScript(const QString &name, const QByteArray &body, const QByteArray &shebang)
{
    writeFile(name, shebang.isEmpty() ? body : shebang + '\n' + body);
    QFile::setPermissions(path(name), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

void ConsoleRun::writeFile(const QString &name, const QByteArray &bytes)
{
    QFile file(path(name));
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(bytes);
}

QByteArray ConsoleRun::file(const QString &name) const
{
    QFile file(path(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QStringList ConsoleRun::commonArguments() const
{
    return {QStringLiteral("--workdir"), dir(), QStringLiteral("--output"), outputDir()};
}

int ConsoleRun::runScript(const QByteArray &commands, const QStringList &extra, const QByteArray &input)
{
    writeFile(QStringLiteral("commands.txt"), commands);
    return run(commonArguments() + extra + QStringList{QStringLiteral("--script"), path(QStringLiteral("commands.txt"))},
               input);
}

int ConsoleRun::run(const QStringList &arguments, const QByteArray &input)
{
    QProcess console;
    console.setProcessEnvironment(environment);
    console.setWorkingDirectory(dir());
    console.start(QStringLiteral(KESTRID_CONSOLE), arguments);
    console.write(input);
    console.closeWriteChannel();
    const bool ended = console.waitForFinished(kRunLimitMs);
    if (!ended)
        console.kill();
    console.waitForFinished();
    out = console.readAllStandardOutput();
    err = console.readAllStandardError();
    if (!ended || console.exitStatus() != QProcess::NormalExit)
        return -1;
    return console.exitCode();
}

QByteArrayList ConsoleRun::exchange() const
{
    static const QRegularExpression time(QStringLiteral("^(<[-?]) [0-9.]+s  "));
    QByteArrayList lines;
    for (const QByteArray &line : out.split('\n')) {
        if (line.startsWith("-> "))
            lines << line;
        else if (line.startsWith("<- ") || line.startsWith("<? "))
            lines << QString::fromUtf8(line).replace(time, QStringLiteral("\\1 ")).toUtf8();
    }
    return lines;
}

QByteArray recordingBody(const QByteArray &name, int exitCode)
{
    return "cat /proc/$$/environ > env." + name + "\nexit " + QByteArray::number(exitCode) + "\n";
}
