// Ctrl-C through a self-pipe.
#include "interrupts.h"

#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

int pipeEnds[2] = {-1, -1};

void onSignal(int)
{
    const int saved = errno;
    const char byte = 1;
    (void)!write(pipeEnds[1], &byte, 1);
    errno = saved;
}

// Reads what the pipe holds: one byte per interrupt.
int emptyPipe()
{
    char bytes[64];
    int count = 0;
    ssize_t got = 0;
    while ((got = read(pipeEnds[0], bytes, sizeof bytes)) > 0)
        count += int(got);
    return count;
}

} // namespace

Interrupts::Interrupts(QObject *parent)
    : QObject(parent)
{
    if (pipe2(pipeEnds, O_CLOEXEC | O_NONBLOCK) != 0)
        return;
    struct sigaction action {};
    action.sa_handler = onSignal;
    sigemptyset(&action.sa_mask);
    action.sa_flags = 0; // no SA_RESTART: see the header
    sigaction(SIGINT, &action, nullptr);
    notifier = new QSocketNotifier(pipeEnds[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &Interrupts::Drain);
}

void Interrupts::Discard()
{
    emptyPipe();
}

void Interrupts::Drain()
{
    for (int count = emptyPipe(); count > 0; --count)
        emit Interrupted();
}
