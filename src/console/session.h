// One run of the console: launch the agent, take commands one at a time,
// send each and show its replies until its final one, stop the agent at
// the end of input, and end with a status that tells what happened.
#pragma once

#include "agentlink.h"
#include "options.h"
#include "replytable.h"

#include <QElapsedTimer>
#include <QObject>
#include <QStringList>

class Interrupts;
struct ConsoleCommand;
class LineInput;
class Passwords;
class QTimer;
class TraceFollower;

// Exit statuses of the console, besides the agent's own.
constexpr int kFailedStatus = 1;
constexpr int kNoAgentStatus = 3;
constexpr int kInterruptedStatus = 130;
constexpr int kSignalBase = 128;

class Session : public QObject
{
    Q_OBJECT

public:
    Session(const ConsoleSettings &settings, Passwords &passwords, LineInput *input, bool interactive,
            QObject *parent = nullptr);
    void Start();

signals:
    void Ended(int status);

private:
    enum class State { Starting, Asking, Waiting, Stopping, Ended };

    void Connected();
    void ConnectFailed(const QString &message);
    void NextCommand();
    void Handle(const QByteArray &typed, bool fromCommandLine);
    void SendCommand(const ConsoleCommand &command, const QByteArray &typed, bool fromCommandLine);
    void Refuse(const QByteArray &typed, const QString &error);
    void Send(const QByteArray &line, const QByteArray &typed, const QByteArray &resultName);
    void ReplyArrived(const QByteArray &reply);
    void CommandDone();
    void AnswerHostInfoRequest();
    void StopAgent();
    void InputEnded();
    void Interrupted();
    void AgentEnded(int exitCode, QProcess::ExitStatus status);
    int FinalStatus(int exitCode, QProcess::ExitStatus status);
    void ShowTraceLine(const QByteArray &line);
    void ShowLastTraceLines(int count);
    void Tick();

    void Print(const QByteArray &text);
    void Note(const QString &text);
    void PrintError(const QByteArray &text);
    void ClearIndicator();

    ConsoleSettings settings;
    Passwords &passwords;
    LineInput *input;
    bool interactive;
    AgentLink link;
    ReplyTracker tracker;
    Interrupts *interrupts;
    TraceFollower *follower;
    QTimer *indicator;
    bool indicatorShown = false;

    State state = State::Starting;
    QStringList commandsFirst;
    QByteArray pendingTyped;    // the command as the user gave it, as shown
    QString pendingWhere;
    QByteArray pendingResult;   // a discovery's result document name
    QByteArrayList pendingFailures;
    QElapsedTimer sinceSent;
    QStringList failures;       // "where: command: reply", for the summary
    bool interrupted = false;
    bool killed = false;
};
