// Line input. libedit is used through its readline-compatible callback
// interface: the event loop watches standard input and hands libedit one
// character at a time, so replies, trace lines and Ctrl-C are handled while
// the prompt is showing. A finished line is passed on from the event loop,
// never from inside libedit's own call.
#include "lineinput.h"

#include "privatedirs.h"
#include "safetext.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSocketNotifier>
#include <QStandardPaths>
#include <QTimer>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <editline/readline.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <termios.h>
#include <unistd.h>

namespace {

const char kPrompt[] = "kestrid> ";
const char kHistoryDir[] = "tarvo";
const char kHistoryFile[] = "kestrid-console_history";
const char kLineAt[] = "%1:%2";
const char kTerminal[] = "terminal";
constexpr int kHistoryEntries = 1000;
constexpr qint64 kReadChunk = 4096;

TerminalInput *asker = nullptr; // libedit's callback has no context
QStringList commandWords, nameWords;

// Completion: the first word among the commands, later ones among the
// inventory's hosts and groups.
char *nextCompletion(const char *text, int state)
{
    static QList<QByteArray> matches;
    if (state == 0) {
        matches.clear();
        const int before = qMax(0, rl_point - int(strlen(text)));
        const bool firstWord = QByteArray(rl_line_buffer, before).trimmed().isEmpty();
        for (const QString &word : firstWord ? commandWords : nameWords)
            if (word.startsWith(QString::fromUtf8(text)))
                matches << word.toUtf8();
    }
    if (state >= matches.size())
        return nullptr;
    return strdup(matches.at(state).constData());
}

char **complete(const char *text, int, int)
{
    rl_attempted_completion_over = 1; // no file names
    return rl_completion_matches(text, nextCompletion);
}

// An owner-only file, made so before libedit writes into it.
void makeOwnerOnly(const QString &path)
{
    const QByteArray name = QFile::encodeName(path);
    const int fd = open(name.constData(), O_WRONLY | O_CREAT | O_CLOEXEC | O_NOFOLLOW, 0600);
    if (fd >= 0) {
        fchmod(fd, 0600);
        close(fd);
    }
}

} // namespace

QString DefaultHistoryPath()
{
    return StateHome() + QLatin1Char('/') + QLatin1String(kHistoryDir) + QLatin1Char('/') + QLatin1String(kHistoryFile);
}

ScriptInput::ScriptInput(int fd, const QString &name, QObject *parent)
    : LineInput(parent), fd(fd), name(name)
{
    struct stat status {};
    fstat(fd, &status);
    if (S_ISREG(status.st_mode)) {
        // A file is read whole: it never makes the console wait.
        while (!atEnd)
            ReadMore();
        return;
    }
    fcntl(fd, F_SETFL, fcntl(fd, F_GETFL) | O_NONBLOCK);
    notifier = new QSocketNotifier(fd, QSocketNotifier::Read, this);
    notifier->setEnabled(false);
    connect(notifier, &QSocketNotifier::activated, this, [this] {
        ReadMore();
        Deliver();
    });
}

void ScriptInput::Ask()
{
    asked = true;
    // Delivered from the event loop, so that the caller's handler ends first.
    QTimer::singleShot(0, this, &ScriptInput::Deliver);
}

QString ScriptInput::Where() const
{
    return QString::fromLatin1(kLineAt).arg(name).arg(lineNumber);
}

int ScriptInput::LinesLeft()
{
    if (!atEnd && notifier)
        ReadMore();
    int count = 0;
    for (const QByteArray &line : buffer.split('\n')) {
        const QByteArray trimmed = line.trimmed();
        if (!trimmed.isEmpty() && !line.startsWith('#'))
            ++count;
    }
    return count;
}

void ScriptInput::ReadMore()
{
    char chunk[kReadChunk];
    for (;;) {
        const ssize_t got = read(fd, chunk, sizeof chunk);
        if (got > 0) {
            buffer.append(chunk, got);
            continue;
        }
        if (got == 0 || (errno != EAGAIN && errno != EINTR))
            atEnd = true;
        if (got == 0 || errno != EINTR)
            return;
    }
}

void ScriptInput::Deliver()
{
    if (!asked)
        return;
    const qsizetype end = buffer.indexOf('\n');
    if (end < 0 && !atEnd) {
        notifier->setEnabled(true);
        return;
    }
    if (notifier)
        notifier->setEnabled(false);
    asked = false;
    if (end < 0 && buffer.isEmpty()) {
        emit InputEnded();
        return;
    }
    // The last line may lack its line feed.
    const qsizetype length = end < 0 ? buffer.size() : end;
    const QByteArray line = buffer.left(length);
    buffer.remove(0, end < 0 ? length : length + 1);
    ++lineNumber;
    emit LineRead(line);
}

TerminalInput::TerminalInput(const QString &historyPath, QObject *parent)
    : LineInput(parent), historyPath(historyPath)
{
    asker = this;
    // Ctrl-C is the console's (see interrupts.h), not libedit's.
    rl_catch_signals = 0;
    rl_attempted_completion_function = complete;
    using_history();
    stifle_history(kHistoryEntries);
    const QString dir = QFileInfo(historyPath).absolutePath();
    QDir().mkpath(dir);
    QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
    makeOwnerOnly(historyPath);
    read_history(QFile::encodeName(historyPath).constData());
    notifier = new QSocketNotifier(STDIN_FILENO, QSocketNotifier::Read, this);
    notifier->setEnabled(false);
    connect(notifier, &QSocketNotifier::activated, this, [] { rl_callback_read_char(); });
}

TerminalInput::~TerminalInput()
{
    // The console ends while the prompt shows: leave the shell a fresh line.
    if (asking)
        fputs("\n", stdout);
    StopAsking();
    asker = nullptr;
}

void TerminalInput::Ask()
{
    asking = true;
    rl_callback_handler_install(kPrompt, &TerminalInput::LineDone);
    notifier->setEnabled(true);
}

QString TerminalInput::Where() const
{
    return QString::fromLatin1(kTerminal);
}

void TerminalInput::Remember(const QByteArray &line)
{
    add_history(line.constData());
    makeOwnerOnly(historyPath);
    write_history(QFile::encodeName(historyPath).constData());
}

void TerminalInput::DropLine()
{
    if (!asking)
        return;
    rl_replace_line("", 0);
    fputs("\n", stdout);
    StopAsking();
    Ask();
}

void TerminalInput::BeforeOutput()
{
    if (asking) {
        fputs("\r\033[K", stdout);
        fflush(stdout);
    }
}

void TerminalInput::AfterOutput()
{
    if (asking)
        rl_forced_update_display();
}

void TerminalInput::SetCompletions(const QStringList &commands, const QStringList &names)
{
    commandWords = commands;
    nameWords = names;
}

void TerminalInput::LineDone(char *line)
{
    if (!asker)
        return;
    asker->notifier->setEnabled(false);
    // Handed on once libedit's call has returned.
    QTimer::singleShot(0, asker, [line] {
        if (asker)
            asker->Finish(line);
        else
            free(line);
    });
}

void TerminalInput::Finish(char *line)
{
    StopAsking();
    if (!line) {
        fputs("\n", stdout);
        emit InputEnded();
        return;
    }
    const QByteArray text(line);
    free(line);
    emit LineRead(text);
}

void TerminalInput::StopAsking()
{
    if (!asking)
        return;
    asking = false;
    notifier->setEnabled(false);
    rl_callback_handler_remove();
}

bool ConfirmOnTerminal(const QString &question)
{
    // Nothing typed before the question shows answers it; what is typed once
    // it shows does (flushed after it, a quick answer would be lost).
    tcflush(STDIN_FILENO, TCIFLUSH);
    fputs(SafeLines((question + QLatin1String(" [y/N] ")).toLocal8Bit()).constData(), stderr);
    fflush(stderr);
    QByteArray answer;
    char byte = 0;
    while (read(STDIN_FILENO, &byte, 1) == 1 && byte != '\n')
        answer += byte;
    if (byte != '\n')
        fputs("\n", stderr);
    answer = answer.trimmed().toLower();
    return answer == "y" || answer == "yes";
}
