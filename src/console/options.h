// The console's command line, parsed with QCommandLineParser.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>

struct ConsoleSettings {
    QString agent;          // the agent's program
    QString workingDir;     // holds the sibling scripts
    QString outputDir;      // absolute; the agent's trace and results go there
    QString resultDir;      // where discovery documents land
    QString script;         // empty: standard input
    QStringList commands;   // --run, before the script or the terminal
    bool keepGoing = false;
    bool followTrace = false;
    int connectTimeoutMs = 0;
    int passwordFd = -1;
    QString passwordFile;
};

// The exit status of a usage error.
constexpr int kUsageStatus = 2;

// Ends the process for --help and --version; for a usage error prints the
// error and the usage on standard error and gives nothing.
std::optional<ConsoleSettings> ParseOptions(const QStringList &arguments);
