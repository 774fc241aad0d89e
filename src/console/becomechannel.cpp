// The become password's channel.
#include "becomechannel.h"

#include <QSocketNotifier>

#include <fcntl.h>
#include <sys/socket.h>
#include <unistd.h>

namespace {
constexpr int kRequestBytes = 16;
}

BecomeChannel::BecomeChannel(const QByteArray &password, QObject *parent)
    : QObject(parent), password(password)
{
    // Both ends close on exec; AgentLink keeps the agents' end open in the
    // agent only.
    if (socketpair(AF_UNIX, SOCK_SEQPACKET | SOCK_CLOEXEC, 0, ends) != 0) {
        ends[0] = ends[1] = -1;
        return;
    }
    // The console's end never blocks the event loop; the scripts' blocks.
    fcntl(ends[0], F_SETFL, fcntl(ends[0], F_GETFL) | O_NONBLOCK);
    notifier = new QSocketNotifier(ends[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &BecomeChannel::Answer);
}

BecomeChannel::~BecomeChannel()
{
    password.fill('\0');
    for (const int end : ends)
        if (end >= 0)
            close(end);
}

// One answer a request: a request is any message, its bytes unread.
void BecomeChannel::Answer()
{
    char request[kRequestBytes];
    while (recv(ends[0], request, sizeof request, 0) > 0)
        send(ends[0], password.constData(), size_t(password.size()), MSG_NOSIGNAL);
}
