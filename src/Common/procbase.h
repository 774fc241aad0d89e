// Caller link: the agent's one TCP connection back to the parent that
// launched it. Commands arrive as UTF-8 lines ended by a line feed; every
// reply leaves as one such line, flushed at once. Any error of the link,
// the parent closing its end included, ends the event loop.
#pragma once

#include <QAbstractSocket>
#include <QObject>
#include <QProcess>
#include <QString>

class QTcpSocket;

class CProcBase : public QObject
{
    Q_OBJECT

public:
    CProcBase();
    ~CProcBase() override;

    virtual bool IsReady() = 0;
    // The link is usable.
    virtual void CallerSocketReady() = 0;

public slots:
    void CallerSocketConnected();
    void CallerSocketError(QAbstractSocket::SocketError error);
    // New data from the parent can be read.
    virtual void CallerSocketInputArrived() = 0;
    virtual void ClientOutput() = 0;
    virtual void ClientError() = 0;
    virtual void ClientExit(int exitCode, QProcess::ExitStatus exitStatus) = 0;

public:
    // An empty port selects no-connection mode (replies go to standard
    // output); an empty or null host selects the loopback host.
    void CreateCallerSocket(const QString &port, const QString &host);
    // Sends one reply line; a missing line feed is added.
    void WriteToCaller(const QString &reply);
    bool IsOfflineMode();

protected:
    QTcpSocket *callerSocket = nullptr;
    // Its output and end are connected, but nothing starts a program on it:
    // the script runs have child objects of their own.
    QProcess *childProcess = nullptr;
    // Set once construction is done; only IsReady() reads it.
    bool ready = false;

private:
    // Ends the process (status 3, traced) unless the parent's end of the
    // connected link is an open, established connection of this user or of
    // root. It waits, bounded, for the parent to accept the connection.
    void RefuseForeignParent();
};
