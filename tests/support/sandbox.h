// The sandbox a test runs the agent or the console in: a temporary working
// directory that the test's fake sibling scripts are written into, and the
// small environment that the run starts from (PATH, LANG and the sanitizers'
// options; each fixture adds its HOME).
#pragma once

#include <QByteArray>
#include <QProcessEnvironment>
#include <QString>
#include <QTemporaryDir>

class Sandbox
{
public:
    Sandbox();

    QString dir() const { return workDir.path(); }
    QString path(const QString &name) const { return workDir.filePath(name); }

    // Writes `shebang` and `body` into `name`, for its owner to read, write
    // and, when `executable`, run; an empty `shebang` leaves the body its own.
    void writeScript(const QString &name, const QByteArray &body, bool executable = true,
                     const QByteArray &shebang = "#!/bin/sh");
    void writeFile(const QString &name, const QByteArray &bytes);
    QByteArray file(const QString &name) const;

    QProcessEnvironment environment;

private:
    QTemporaryDir workDir;
};

// A fake script body that records its environment into env.<name> and
// exits with `exitCode`.
QByteArray recordingScript(const QByteArray &name, int exitCode = 0);
