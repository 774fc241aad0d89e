// The console tests' fixture.
#include "consolerun.h"

#include <QProcess>
#include <QRegularExpression>

namespace {
constexpr int kRunLimitMs = 120000;
}

ConsoleRun::ConsoleRun()
{
    environment.insert(QStringLiteral("HOME"), dir());
    environment.insert(QStringLiteral("XDG_STATE_HOME"), stateDir());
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

int ConsoleRun::run(const QStringList &arguments, const QByteArray &input, const QString &launcher)
{
    QProcess console;
    console.setProcessEnvironment(environment);
    console.setWorkingDirectory(dir());
    console.start(launcher.isEmpty() ? QStringLiteral(KESTRID_CONSOLE) : launcher, arguments);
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
    // An install's files are named absolute: shown relative to the sandbox.
    const QByteArray here = dir().toUtf8() + '/';
    for (const QByteArray &line : QByteArray(out).replace(" " + here, " ").split('\n')) {
        if (line.startsWith("-> "))
            lines << line;
        else if (line.startsWith("<- ") || line.startsWith("<? "))
            lines << QString::fromUtf8(line).replace(time, QStringLiteral("\\1 ")).toUtf8();
    }
    return lines;
}

QByteArray LineOfRow(const Protocol::CommandRow &row, const QByteArray &secret)
{
    static const QByteArrayList kFiller = {"x", "X", "t", "10.0.0.1", "u", "pw", "e", "s", "stop", "0"};
    const QByteArrayList prefix = QByteArray(row.prefix).simplified().split(' ');
    const int passwordField = row.passwordField == Protocol::kNoPasswordField ? 5 : row.passwordField;
    QByteArrayList fields;
    for (qsizetype field = 0; field < kFiller.size(); ++field)
        fields << (field < prefix.size() && !prefix.at(field).isEmpty() ? prefix.at(field)
                   : field == passwordField                        ? secret
                                                                   : kFiller.at(field));
    // A prefix without its trailing blank runs on into the next field.
    if (!QByteArray(row.prefix).endsWith(' ') && !prefix.constFirst().isEmpty())
        fields[prefix.size() - 1] += "Now";
    return fields.join(' ');
}

