// The console's command line, parsed with QCommandLineParser.
#pragma once

#include <QString>
#include <QStringList>

#include <optional>

struct ConsoleSettings {
    QString agent;          // the agent's program
    QString workingDir;     // holds the sibling scripts
    QString outputDir;      // absolute; the agent's trace and results go there
    QString resultDir;      // where discovery documents land; empty: the output directory
    QString privateDir;     // the session's own: status records, ssh configuration
    QString script;         // empty: standard input
    QStringList commands;   // --run, before the script or the terminal
    QString inventory;      // -i, or $KESTRID_INVENTORY; empty: none
    bool keepGoing = false;
    bool json = false;      // machine-readable output: one document, or
    bool jsonLines = false; // one object a line
    bool yes = false;
    bool followTrace = false;
    int connectTimeoutMs = 0;
    int forks = 0;          // hosts at a time
    int serial = 0;         // install and remove in batches of this many; 0: one batch
    int maxFail = 0;        // failed hosts a batched run allows before it stops
    int rebootTimeoutS = 0; // how long a rebooted host may take to come back
    int passwordFd = -1;
    QString passwordFile;
    int verbosity = 0;      // -v, -vv, -vvv
    QByteArray limit;       // --limit: every command's targets narrowed to it
    QString hostKeys;       // strict, accept-new (the default) or ask
    QString knownHosts;     // absolute; empty: the scripts' own
    bool userKnownHosts = false; // ~/.ssh/known_hosts read too, never written
    bool askBecomePassword = false; // -K
    int becomePasswordFd = -1;
    QString becomePasswordFile;
    int becomeFd = -1;      // the agents' end of the become channel; -1: none
};

// The exit status of a usage or local error.
constexpr int kUsageStatus = 1;

// Ends the process for --help and --version; for a usage error prints one
// line (the program's name, the error, "see --help") on standard error and
// gives nothing.
std::optional<ConsoleSettings> ParseOptions(const QStringList &arguments);
