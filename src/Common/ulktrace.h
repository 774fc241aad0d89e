// Trace log. One plain-text file for the whole process, written by appending
// CR LF lines, each flushed to the operating system at once so that the trace
// is complete up to its last line even after an abnormal end. The trace never
// fails loudly: when its file cannot be opened or written, lines are lost.
#pragma once

#include <QByteArray>
#include <QDateTime>
#include <QString>

#include <type_traits>

// Starts a session on `path` (null: the path of the previous session, at
// first "/tmp/ulksprt.trace") and writes the header block. `module` names the
// opener in the session line.
void __UlkDbgTraceOpen(const char *path, const char *module);
// Writes the closing block and ends the session; later writes are dropped.
void __UlkDbgTraceClose();

// printf-style writer: the formatted text is written with no line end added.
void __UlkDbgTrace(const char *format, ...) __attribute__((format(printf, 1, 2)));
// The QString and QByteArray forms take exactly those types, so that a
// C string always selects the form above.
template <typename Format, typename... Args,
          std::enable_if_t<std::is_same_v<Format, QString>, int> = 0>
void __UlkDbgTrace(const Format &format, Args... args)
{
    __UlkDbgTrace(format.toUtf8().constData(), args...);
}
template <typename Format, typename... Args,
          std::enable_if_t<std::is_same_v<Format, QByteArray>, int> = 0>
void __UlkDbgTrace(const Format &format, Args... args)
{
    // Only the bytes up to the first NUL are a format.
    __UlkDbgTrace(QString::fromUtf8(format.constData()).toUtf8().constData(), args...);
}

// Writes the location prefix "name[line]" for a source file path.
void __UlkDbgTraceWhere(const char *file, int line);

// One whole trace line: location prefix, ": ", the text unchanged, CR LF.
void __UlkDbgTraceLine(const char *file, int line, const char *text);
void __UlkDbgTraceLine(const char *file, int line, const QString &text);
#define ULK_TRACE(text) __UlkDbgTraceLine(__FILE__, __LINE__, (text))

// The part of a path after its last "/", empty pieces skipped.
QByteArray UlkDbgTraceBaseName(const char *path);

// The clock that dates a session; tests put a fixed one in.
using UlkTraceClock = QDateTime (*)();
void UlkDbgTraceSetClock(UlkTraceClock clock);
