// SIGTERM, SIGHUP and SIGINT, delivered through the event loop: the handler
// only writes the signal's number into a pipe, and a notifier on the pipe's
// other end calls the receiver, so that the agent ends its runs in an
// ordinary call and not inside a signal handler.
#pragma once

#include <QObject>
#include <QSocketNotifier>

#include <functional>
#include <memory>

class TerminationSignals : public QObject
{
public:
    // Installs the handlers; `receive` is called with each signal's number.
    explicit TerminationSignals(std::function<void(int)> receive);
    ~TerminationSignals() override;

private:
    void Read();

    std::function<void(int)> receive;
    std::unique_ptr<QSocketNotifier> notifier;
};
