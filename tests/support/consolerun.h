// The fixture of the console's tests: a sandbox whose directory is the
// agent's working directory (fake sibling scripts are tiny shell scripts
// written into it) and the console's home, an output directory in it, and a
// run of the real kestrid-console, which launches the real agent (or a fake
// one) from there.
#pragma once

#include <QByteArray>
#include <QStringList>

#include "sandbox.h"

#include "Common/protocol.h"

class ConsoleRun : public Sandbox
{
public:
    ConsoleRun();

    QString outputDir() const { return path(QStringLiteral("out")); }
    QString stateDir() const { return path(QStringLiteral("state")); }

    // An executable script: the sandbox's, with the shebang given here.
    void writeScript(const QString &name, const QByteArray &body, const QByteArray &shebang = "#!/bin/sh")
    {
        Sandbox::writeScript(name, body, true, shebang);
    }

    // The options every run gets: working and output directories.
    QStringList commonArguments() const;
    // Runs the console with `commands` as its script (and `extra` options)
    // to its end; gives its exit status, -1 when it did not end in time.
    int runScript(const QByteArray &commands, const QStringList &extra = {}, const QByteArray &input = {});
    // Runs the console with exactly `arguments`, `input` on its standard
    // input (through `launcher`, given the arguments, when one is named).
    int run(const QStringList &arguments, const QByteArray &input = {}, const QString &launcher = {});

    // The console's output of the last run, and the lines it sent (marked
    // "-> ") and received (marked "<- ", "<? "), the times left out.
    QByteArray out;
    QByteArray err;
    QByteArrayList exchange() const;
};

// A line of the command table's row: the row's own words, then fields that
// the agent takes for a target and its service, the password's field
// holding `secret` (field 5 for a row that has none).
QByteArray LineOfRow(const Protocol::CommandRow &row, const QByteArray &secret);
