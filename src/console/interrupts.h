// Ctrl-C, SIGTERM and SIGHUP as events: the handler writes the signal's
// number as one byte into a pipe whose read end the event loop watches, so
// the console reacts between events, never inside a signal handler. The handler does not restart interrupted
// system calls, so a blocking read (the password prompt) returns at once.
#pragma once

#include <QObject>

class QSocketNotifier;

class Interrupts : public QObject
{
    Q_OBJECT

public:
    explicit Interrupts(QObject *parent = nullptr);
    // Forgets Ctrl-Cs that were already dealt with (a cancelled prompt).
    void Discard();

signals:
    void Interrupted();
    // SIGTERM or SIGHUP: the console is asked to end, not a person's key.
    void Terminated(int signal);

private:
    void Drain();

    QSocketNotifier *notifier = nullptr;
};
