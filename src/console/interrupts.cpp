// Ctrl-C, SIGTERM and SIGHUP through a self-pipe.
#include "interrupts.h"

#include <QByteArray>
#include <QSocketNotifier>

#include <cerrno>
#include <csignal>
#include <fcntl.h>
#include <unistd.h>

namespace {

int pipeEnds[2] = {-1, -1};

void onSignal(int number)
{
    const int saved = errno;
    const char byte = char(number);
    (void)!write(pipeEnds[1], &byte, 1);
    errno = saved;
}

// Reads what the pipe holds: one byte per signal, its number.
QByteArray emptyPipe()
{
    char bytes[64];
    QByteArray all;
    ssize_t got = 0;
    while ((got = read(pipeEnds[0], bytes, sizeof bytes)) > 0)
        all.append(bytes, got);
    return all;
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
    for (const int number : {SIGINT, SIGTERM, SIGHUP})
        sigaction(number, &action, nullptr);
    notifier = new QSocketNotifier(pipeEnds[0], QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, &Interrupts::Drain);
}

void Interrupts::Discard()
{
    // A SIGTERM or SIGHUP is never spent by a prompt: it stays for the loop.
    QByteArray kept = emptyPipe();
    kept.replace(char(SIGINT), QByteArray());
    if (!kept.isEmpty())
        (void)!write(pipeEnds[1], kept.constData(), size_t(kept.size()));
}

void Interrupts::Drain()
{
    for (const char number : emptyPipe()) {
        if (number == SIGINT)
            emit Interrupted();
        else
            emit Terminated(number);
    }
}
