// One run of the console, the conductor: launch the agent, take commands
// one at a time, send each (one protocol line, or one per target; an
// install's and a removal's hosts each to an agent of its own, through
// HostJobs) and show its replies until its final one, stop the agents at
// the end of input, and end with the recap and a status that tells what
// happened. The command in flight is a PendingCommand, the hosts the bare
// remove acts on InstalledHosts, the agent's life MainAgent, the commands'
// tables and the failures kept for the end SessionRecap, and all output
// goes through ConsoleOutput.
#pragma once

#include "exitstatus.h"
#include "hostjobs.h"
#include "installedhosts.h"
#include "loginpasswords.h"
#include "inventory.h"
#include "mainagent.h"
#include "consoleoutput.h"
#include "options.h"
#include "pendingcommand.h"
#include "replytable.h"
#include "runreport.h"
#include "sessionrecap.h"
#include "sshconfigfile.h"
#include "statusrecords.h"

#include <QElapsedTimer>
#include <QMap>
#include <QObject>
#include <QStringList>

#include <memory>
#include <optional>

class HostKeyAsk;
class Interrupts;
struct ConsoleCommand;
class LineInput;
class Passwords;
class QTimer;
class TraceFollower;

class Session : public QObject
{
    Q_OBJECT

public:
    Session(const ConsoleSettings &settings, const Inventory &inventory, Passwords &passwords, LineInput *input,
            bool interactive, QObject *parent = nullptr);
    ~Session() override;
    void Start();

signals:
    void Ended(int status);

private:
    enum class State { Starting, Asking, Waiting, Stopping, Ended };

    void Connected();
    void ConnectFailed();
    void NextCommand();
    void Handle(const QByteArray &typed, bool fromCommandLine);
    void SendCommand(const ConsoleCommand &command, const QByteArray &typed, bool fromCommandLine);
    bool AskPasswords(const ConsoleCommand &command, const QByteArray &typed, QMap<QByteArray, QByteArray> *passwordOf);
    QList<Run> RunsOfLine(const QByteArray &line);
    void StartHostRuns(const ConsoleCommand &command, const QMap<QByteArray, QByteArray> &passwordOf);
    void EndWhenAllEnded();
    void Refuse(const QByteArray &typed, const QString &error);
    void Send(const QByteArray &line);
    void TakeReply(const QByteArray &reply);
    Run *Attribute(const QByteArray &reply);
    void CommandDone();
    void StopAtFailure();
    void AnswerHostInfoRequest();
    void StopAgent();
    void EndOfInput();
    void Interrupt();
    void Terminate(int signal);
    int FinalStatus();
    void ShowTraceLine(const QByteArray &line);
    void ShowLastTraceLines(int count);
    void Tick();

    ConsoleSettings settings;
    const Inventory &inventory;
    Passwords &passwords;
    LineInput *input;
    bool interactive;
    bool person;                // a terminal shows the console's messages
    ReplyTracker tracker;
    Interrupts *interrupts;
    TraceFollower *follower;
    QTimer *indicator;
    std::unique_ptr<StatusRecords> records;
    QByteArray keysWord;        // the password field for the agent user's own keys
    ConsoleOutput out;          // everything the session prints
    MainAgent agent;            // the session's own agent: launch, link, stop, end
    SshConfigFile sshConfig;    // KESTRID_SSH_CONFIG of every agent
    std::unique_ptr<HostKeyAsk> hostKeys; // --host-keys ask

    State state = State::Starting;
    QStringList commandsFirst;
    PendingCommand pending;     // the command in flight
    QList<Target> described;    // the targets this console described to the agent
    HostJobs *hosts;            // its hosts, each in an agent of its own
    InstalledHosts installedHosts; // what the bare remove acts on
    LoginPasswords loginPasswords; // the passwords given, by user: asked once a session
    QElapsedTimer sinceInterrupt;
    SessionRecap recap;         // the commands' tables, the failures kept, the status
    bool interrupted = false;
    bool killed = false;
    int interruptStatus = kInterruptedStatus; // 128 + the signal that ended the session
};
