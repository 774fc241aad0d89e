// Password sources. The terminal prompt turns echo off on standard input
// and reads one line; Ctrl-C interrupts the read (the console's interrupt
// handler does not restart system calls) and cancels the command.
#include "passwords.h"

#include "safetext.h"

#include <QFile>

#include <cerrno>
#include <cstring>
#include <cstdio>
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

const char kPrompt[] = "Password for %1: ";
const char kPromptMayBeEmpty[] = "Password for %1 (empty: the agent user's own keys): ";
const char kClosedDescriptor[] = "%2 %1: no such open file descriptor";
const char kNotAFile[] = "%2 %1: not a regular file";
const char kOthersMayRead[] =
    "%3 %1: refused, other users may read it (mode %2); make it owner-only (chmod 600)";
const char kNotOwner[] = "%2 %1: refused, it belongs to another user";
const char kUnreadable[] = "%3 %1: cannot be read: %2";
const char kBlank[] =
    "%1: the password holds a blank, which a protocol line cannot carry (its fields are "
    "separated by blanks)";

void wipe(QByteArray &secret)
{
    secret.fill('\0');
    secret.clear();
}

} // namespace

Passwords::Passwords(const char *option, bool blanksAllowed)
    : option(QString::fromLatin1(option)), blanksAllowed(blanksAllowed)
{
    if (isatty(STDIN_FILENO))
        source = Source::Terminal;
}

Passwords::~Passwords()
{
    if (given)
        wipe(*given);
}

QString Passwords::UseDescriptor(int fd)
{
    if (fd < 0 || fcntl(fd, F_GETFD) < 0)
        return QString::fromLatin1(kClosedDescriptor).arg(fd).arg(Option("fd"));
    source = Source::Descriptor;
    given = ReadLine(fd);
    // Read before the agent starts, then closed: neither the agent nor its
    // scripts inherit it. A standard descriptor is kept taken by /dev/null.
    close(fd);
    if (fd <= STDERR_FILENO) {
        const int null = open("/dev/null", O_RDWR);
        if (null >= 0 && null != fd) {
            dup2(null, fd);
            close(null);
        }
    }
    return BlankProblem(Option("fd") + QStringLiteral(" %1").arg(fd));
}

// "--password-file", "--become-password-fd".
QString Passwords::Option(const char *kind) const
{
    return QStringLiteral("--%1-%2").arg(option, QLatin1String(kind));
}

QString Passwords::BlankProblem(const QString &source)
{
    if (!given || !given->contains(' ') || blanksAllowed)
        return QString();
    wipe(*given);
    return QString::fromLatin1(kBlank).arg(source);
}

QString Passwords::UseFile(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = open(name.constData(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    struct stat status {};
    if (fd < 0 || fstat(fd, &status) != 0) {
        const QString why = QString::fromLocal8Bit(strerror(errno));
        if (fd >= 0)
            close(fd);
        return QString::fromLatin1(kUnreadable).arg(path, why, Option("file"));
    }
    QString refusal;
    if (!S_ISREG(status.st_mode))
        refusal = QString::fromLatin1(kNotAFile).arg(path, Option("file"));
    else if (status.st_uid != geteuid())
        refusal = QString::fromLatin1(kNotOwner).arg(path, Option("file"));
    else if (status.st_mode & (S_IRWXG | S_IRWXO))
        refusal = QString::fromLatin1(kOthersMayRead).arg(path).arg(status.st_mode & 0777, 4, 8, QLatin1Char('0')).arg(Option("file"));
    if (refusal.isEmpty()) {
        source = Source::File;
        given = ReadLine(fd);
    }
    close(fd);
    return refusal.isEmpty() ? BlankProblem(Option("file") + QLatin1Char(' ') + path) : refusal;
}

std::optional<QByteArray> Passwords::For(const QByteArray &login, bool mayBeEmpty)
{
    switch (source) {
    case Source::None:
        return QByteArray();
    case Source::Terminal:
        return Prompt(login, mayBeEmpty);
    case Source::Descriptor:
    case Source::File:
        return given;
    }
    return QByteArray();
}

// One line, without its line feed, read a byte at a time so that nothing
// after it is taken from a shared descriptor (which may be non-blocking).
QByteArray Passwords::ReadLine(int fd)
{
    QByteArray line;
    char byte = 0;
    for (;;) {
        const ssize_t got = read(fd, &byte, 1);
        if (got == 1 && byte != '\n') {
            line += byte;
            continue;
        }
        if (got < 0 && (errno == EAGAIN || errno == EINTR)) {
            pollfd readable = {fd, POLLIN, 0};
            poll(&readable, 1, -1);
            continue;
        }
        return line;
    }
}

std::optional<QByteArray> Passwords::Prompt(const QByteArray &login, bool mayBeEmpty)
{
    const char *format = mayBeEmpty ? kPromptMayBeEmpty : kPrompt;
    const QByteArray prompt = QString::fromLatin1(format).arg(SafeText(QString::fromUtf8(login))).toUtf8();
    // Echo goes off before the prompt shows, so that nothing typed after
    // it can be echoed; what was typed before it is dropped.
    termios saved {};
    tcgetattr(STDIN_FILENO, &saved);
    termios silent = saved;
    silent.c_lflag &= ~tcflag_t(ECHO);
    silent.c_lflag |= ICANON | ECHONL;
    tcsetattr(STDIN_FILENO, TCSAFLUSH, &silent);
    fputs(prompt.constData(), stderr);
    fflush(stderr);

    QByteArray line;
    bool complete = false;
    char byte = 0;
    for (;;) {
        const ssize_t got = read(STDIN_FILENO, &byte, 1);
        if (got == 1 && byte != '\n') {
            line += byte;
            continue;
        }
        complete = got == 1; // end of input or an interrupt cancels
        break;
    }
    tcsetattr(STDIN_FILENO, TCSANOW, &saved);
    if (!complete) {
        fputs("\n", stderr);
        wipe(line);
        return std::nullopt;
    }
    return line;
}
