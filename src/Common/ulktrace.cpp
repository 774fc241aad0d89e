// Trace log: process-wide state and the writers over it. One thread uses it,
// so nothing is locked.
#include "ulktrace.h"

#include "Common/buildsettings.h"

#include <cerrno>
#include <charconv>
#include <cstdarg>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <memory>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const char kBanner[] =
    "//////////////////////////////////////////////////////////////////////\r\n";
const char kSessionLine[] = "%s: TRACE session beginning %s, %s\r\n";
const char kVersionLine[] = "Application Version: %s (Linux), Build: %s \r\n";
const char kVersion[] = "TARVO " KESTRID_VERSION;
const char kBuild[] = "Non-Pelgra, built on Wed Feb 23 11:36:48 CST 2011";
const char kSessionEnding[] = "TRACE session ending\r\n";
const char kWriteFailed[] = "Exception occurred in __UlkDbgTrace";
constexpr int kFirstPass = 1024;
constexpr int kOverflowPass = 32 * kFirstPass;
// Room for a location prefix, ": " and CR LF.
constexpr qsizetype kLinePrefixReserve = 64;

QByteArray tracePath = "/tmp/ulksprt.trace";
bool sessionOpen = false;
UlkTraceClock sessionClock = &QDateTime::currentDateTime;

// The file is unbuffered: every write reaches the operating system at once.
// A file that did not open loses the bytes quietly.
// The bytes go straight to the file's descriptor: the toolkit's layers over
// it cost more than the write itself on the per-line path.
int traceDescriptor = -1;

// The trace holds service arguments: it is its owner's alone, also when it
// existed before with a wider mode, and a link in its place (planted to
// make the agent write into another file) is not followed. The file is
// opened with open(2) because the toolkit's files have no O_NOFOLLOW, and
// its mode is set on the descriptor, so it is the file written that is
// narrowed. Only a regular file is narrowed (not a device given as the
// trace). Appended after what it holds.
int openTrace(const char *path)
{
    const int fd = ::open(path, O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, S_IRUSR | S_IWUSR);
    if (fd < 0)
        return -1;
    struct stat status {};
    if (fstat(fd, &status) == 0 && S_ISREG(status.st_mode))
        fchmod(fd, S_IRUSR | S_IWUSR);
    lseek(fd, 0, SEEK_END);
    return fd;
}

void closeTrace()
{
    if (traceDescriptor >= 0)
        ::close(traceDescriptor);
    traceDescriptor = -1;
}

void writeBytes(const char *data, qsizetype size)
{
    while (traceDescriptor >= 0 && size > 0) {
        const ssize_t written = ::write(traceDescriptor, data, size_t(size));
        if (written < 0 && errno == EINTR)
            continue;
        if (written <= 0)
            return;
        data += written;
        size -= written;
    }
}

// No exception leaves the trace: memory exhaustion costs the line, once noted.
template <typename Write>
void guarded(Write write)
{
    try {
        write();
    } catch (...) {
        writeBytes(kWriteFailed, sizeof kWriteFailed - 1);
    }
}

void vtrace(const char *format, va_list args)
{
    va_list retry;
    va_copy(retry, args);
    guarded([&] {
        char first[kFirstPass];
        const int needed = vsnprintf(first, sizeof first, format, args);
        if (needed >= 0 && needed < kFirstPass) {
            writeBytes(first, qstrlen(first));
        } else if (needed >= kFirstPass) {
            std::unique_ptr<char[]> longer(new char[size_t(needed) + 1]);
            vsnprintf(longer.get(), size_t(needed) + 1, format, retry);
            writeBytes(longer.get(), qstrlen(longer.get()));
        } else {
            // The formatter gave up: keep what fits a larger buffer.
            std::unique_ptr<char[]> larger(new char[kOverflowPass]);
            larger[0] = '\0';
            vsnprintf(larger.get(), kOverflowPass, format, retry);
            writeBytes(larger.get(), qstrlen(larger.get()));
        }
    });
    va_end(retry);
}

// The last non-empty piece of a path between slashes, as a view into it:
// every trace line needs one, so nothing is split or copied for it.
QByteArrayView baseNameOf(const char *path)
{
    const QByteArrayView whole(path ? path : "");
    qsizetype end = whole.size();
    while (end > 0 && whole.at(end - 1) == '/')
        --end;
    qsizetype start = end;
    while (start > 0 && whole.at(start - 1) != '/')
        --start;
    return whole.sliced(start, end - start);
}

// Appends "name[line]" to the line being built, the number in decimal as
// printf's "%d" gives it, without a formatter's cost per line.
void appendLocationPrefix(QByteArray &out, const char *file, int line)
{
    char digits[16];
    const char *const end = std::to_chars(digits, digits + sizeof digits, line).ptr;
    out.append(baseNameOf(file)).append('[').append(digits, end - digits).append(']');
}

// "hh:mm:ss ap" on the 12-hour clock and "MM\dd\yyyy", from one reading of
// the clock so that date and time agree across midnight.
QByteArray sessionTime(const QTime &time)
{
    const int hour12 = time.hour() % 12 == 0 ? 12 : time.hour() % 12;
    char text[16];
    snprintf(text, sizeof text, "%02d:%02d:%02d %s", hour12, time.minute(), time.second(),
             time.hour() < 12 ? "am" : "pm");
    return text;
}

QByteArray sessionDate(const QDate &date)
{
    char text[16];
    snprintf(text, sizeof text, "%02d\\%02d\\%04d", date.month(), date.day(), date.year());
    return text;
}

} // namespace

QByteArray UlkDbgTraceBaseName(const char *path)
{
    return baseNameOf(path).toByteArray();
}

void UlkDbgTraceSetClock(UlkTraceClock newClock)
{
    sessionClock = newClock;
}

void __UlkDbgTraceOpen(const char *path, const char *module)
{
    if (traceDescriptor >= 0) {
        sessionOpen = true;
        return;
    }
    const QByteArray moduleName = UlkDbgTraceBaseName(module);
    const QDateTime now = sessionClock();
    if (path)
        tracePath = path;
    sessionOpen = true;
    traceDescriptor = openTrace(tracePath.constData());
    __UlkDbgTrace("%s", kBanner);
    __UlkDbgTrace(kSessionLine, moduleName.constData(), sessionDate(now.date()).constData(),
                  sessionTime(now.time()).constData());
    __UlkDbgTrace(kVersionLine, kVersion, kBuild);
    __UlkDbgTrace("%s", kBanner);
}

void __UlkDbgTraceClose()
{
    if (!sessionOpen)
        return;
    __UlkDbgTrace("%s", kBanner);
    __UlkDbgTrace("%s", kSessionEnding);
    __UlkDbgTrace("%s", kBanner);
    closeTrace();
    sessionOpen = false;
}

void __UlkDbgTrace(const char *format, ...)
{
    if (!sessionOpen)
        return;
    va_list args;
    va_start(args, format);
    vtrace(format, args);
    va_end(args);
}

void __UlkDbgTraceWhere(const char *file, int line)
{
    if (!sessionOpen)
        return;
    guarded([&] {
        QByteArray prefix;
        appendLocationPrefix(prefix, file, line);
        writeBytes(prefix.constData(), prefix.size());
    });
}

// The whole line goes out in one write, so a line is never torn.
void __UlkDbgTraceLine(const char *file, int line, const char *text)
{
    if (!sessionOpen)
        return;
    guarded([&] {
        // The line is written for every command the parent sends: built in
        // one buffer kept for every line (one thread, and nothing here
        // traces), which keeps its capacity, so a line costs no allocation.
        static QByteArray whole;
        const qsizetype textSize = qsizetype(qstrlen(text));
        whole.resize(0);
        whole.reserve(kLinePrefixReserve + textSize);
        appendLocationPrefix(whole, file, line);
        whole.append(": ", 2).append(text, textSize).append("\r\n", 2);
        writeBytes(whole.constData(), whole.size());
    });
}

void __UlkDbgTraceLine(const char *file, int line, const QString &text)
{
    if (!sessionOpen)
        return;
    guarded([&] { __UlkDbgTraceLine(file, line, text.toUtf8().constData()); });
}
