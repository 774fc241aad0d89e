// The sudo password apart from the login password (-K,
// --become-password-file, --become-password-fd), for the scripts on
// request: a socket pair of the console's (SOCK_SEQPACKET, so that every
// answer is one whole message), one end left open in every agent the
// console starts and so in their scripts (KESTRID_BECOME_FD names its
// number, never the password). A script writes one byte on it and reads
// one message back, the password, at its start, then closes its end; the
// console answers every request with it. So the password is never in a
// command line, an environment, a file or the trace.
#pragma once

#include <QByteArray>
#include <QObject>

class QSocketNotifier;

class BecomeChannel : public QObject
{
    Q_OBJECT

public:
    // Takes the password (wiped when the channel ends).
    explicit BecomeChannel(const QByteArray &password, QObject *parent = nullptr);
    ~BecomeChannel() override;
    // The agents' end, or -1 when the pair could not be made.
    int AgentEnd() const { return ends[1]; }

private:
    void Answer();

    int ends[2] = {-1, -1};
    QByteArray password;
    QSocketNotifier *notifier = nullptr;
};
