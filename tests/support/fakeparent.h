// The fake parent of the black-box tests. It listens on loopback, launches
// the real agent in its sandbox's working directory (which is also the
// output directory unless a test says otherwise), accepts its connection and
// exchanges lines with it as the suite's main process would. Fake sibling
// scripts are tiny shell scripts written into the working directory.
#pragma once

#include <QByteArray>
#include <QProcess>
#include <QStringList>
#include <QTcpServer>
#include <QTcpSocket>

#include <memory>

#include "runentries.h"
#include "sandbox.h"

// dir(): the working directory of the agent; the output directory by default.
class FakeParent : public Sandbox
{
public:
    FakeParent();
    ~FakeParent();

    quint16 port() const { return server.serverPort(); }

    // Launches the agent with the launch code, the working directory and
    // the port; `arguments`, when given, replace those three.
    void launch(const QStringList &arguments = {});
    // Launch and accept the agent's connection; false when none came.
    bool start();
    bool acceptConnection(int timeoutMs = 10000);

    void send(const QByteArray &bytes);
    // The next reply line, line feed included; empty when none came in time.
    QByteArray readLine(int timeoutMs = 15000);
    // The next `count` reply lines, sorted: runs that overlap answer in any
    // order. A line that did not come in time is an empty entry.
    QByteArrayList readLinesSorted(int count, int timeoutMs = 60000);
    // True when no byte arrives within `ms` (use sparingly: it waits).
    bool silentFor(int ms);
    // Sends "i stop", expects "i stop 0\n" and the agent's end with status 0.
    bool stop(int timeoutMs = 30000);
    // The agent's exit code, or -1 when it has not ended in time.
    int waitForExit(int timeoutMs = 30000);

    QByteArray trace() const;
    // An environment block recorded with `cat /proc/$$/environ > file`.
    QList<QByteArray> environmentFile(const QString &name) const;
    // The agent's own environment block, in its order.
    QList<QByteArray> agentEnvironment() const;

    // The agent's own environment block followed by a run's entries,
    // NUL-separated: what the run's script sees.
    QByteArray expectedBlock(const QByteArrayList &entries) const;

    QProcess agent;
    // The accepted connection; each accepted one replaces the earlier.
    std::unique_ptr<QTcpSocket> link;

private:
    QTcpServer server;
};

// Run entries (runentries.h) as the byte arrays the tests compare.
QByteArrayList EntryList(const RunEntries::Entries &entries);

// Whether one of the agent's trace messages (tracetexts.h) is `text`.
bool traceHas(const FakeParent &parent, const QByteArray &text);
// How many of the agent's trace messages begin with `prefix`.
int traceCount(const FakeParent &parent, const QByteArray &prefix);
