// The fixture of the console's tests: a temporary directory that is the
// agent's working directory (fake sibling scripts are tiny shell scripts
// written into it), an output directory beside it, and a run of the real
// kestrid-console, which launches the real agent (or a fake one) from there.
#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QStringList>
#include <QTemporaryDir>

class ConsoleRun
{
public:
    ConsoleRun();

    QString dir() const { return workDir.path(); }
    QString path(const QString &name) const { return workDir.filePath(name); }
    QString outputDir() const { return path(QStringLiteral("out")); }
    QString stateDir() const { return path(QStringLiteral("state")); }

    // Writes `shebang` and `body` into `name`, executable; an empty
    // `shebang` leaves the body its own.
    void writeScript(const QString &name, const QByteArray &body, const QByteArray &shebang = "#!/bin/sh");
    void writeFile(const QString &name, const QByteArray &bytes);
    QByteArray file(const QString &name) const;

    // The options every run gets: working and output directories.
    QStringList commonArguments() const;
    // Runs the console with `commands` as its script (and `extra` options)
    // to its end; gives its exit status, -1 when it did not end in time.
    int runScript(const QByteArray &commands, const QStringList &extra = {}, const QByteArray &input = {});
    // Runs the console with exactly `arguments`, `input` on its standard input.
    int run(const QStringList &arguments, const QByteArray &input = {});

    // The console's output of the last run, and the lines it sent (marked
    // "-> ") and received (marked "<- ", "<? "), the times left out.
    QByteArray out;
    QByteArray err;
    QByteArrayList exchange() const;

    QProcessEnvironment environment;

private:
    QTemporaryDir workDir;
};

// A fake script body that records its environment into env.<name> and
// exits with `exitCode`.
QByteArray recordingBody(const QByteArray &name, int exitCode = 0);
