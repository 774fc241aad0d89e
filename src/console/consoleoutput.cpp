// A session's output (consoleoutput.h).
#include "consoleoutput.h"

#include "lineinput.h"
#include "safetext.h"

#include <cstdio>
#include <sys/ioctl.h>
#include <unistd.h>

namespace {

const char kNotePrefix[] = "kestrid-console: ";
const char kClearLine[] = "\r\033[K";

int terminalWidth()
{
    winsize size {};
    if (ioctl(STDERR_FILENO, TIOCGWINSZ, &size) == 0 && size.ws_col > 0)
        return size.ws_col;
    return 80;
}

} // namespace

ConsoleOutput::ConsoleOutput(bool json, bool jsonLines, LineInput *input)
    : json(json), document(jsonLines), input(input)
{
}

void ConsoleOutput::Print(const QByteArray &given)
{
    const QByteArray text = SafeLines(given);
    ClearProgress();
    input->BeforeOutput();
    fwrite(text.constData(), 1, size_t(text.size()), stdout);
    fflush(stdout);
    input->AfterOutput();
}

void ConsoleOutput::PrintHuman(const QByteArray &text)
{
    if (!json)
        Print(text);
}

void ConsoleOutput::PrintAside(const QByteArray &text)
{
    if (json)
        PrintError(text);
    else
        Print(text);
}

void ConsoleOutput::PrintJson(const QJsonObject &reply)
{
    const QByteArray text = document.Add(reply);
    if (!text.isEmpty())
        Print(text);
}

void ConsoleOutput::PrintJsonEnd(const QString &outputDir, int status)
{
    if (json)
        Print(document.End(outputDir, status));
}

void ConsoleOutput::Note(const QString &text)
{
    PrintError((QLatin1String(kNotePrefix) + text + QLatin1Char('\n')).toUtf8());
}

void ConsoleOutput::PrintError(const QByteArray &given)
{
    const QByteArray text = SafeLines(given);
    ClearProgress();
    input->BeforeOutput();
    fflush(stdout);
    fwrite(text.constData(), 1, size_t(text.size()), stderr);
    fflush(stderr);
    input->AfterOutput();
}

void ConsoleOutput::ShowProgress(const QString &line)
{
    const QString fitted = SafeText(line).left(terminalWidth() - 1);
    fputs((QLatin1String(kClearLine) + fitted).toUtf8().constData(), stderr);
    fflush(stderr);
    progressShown = true;
}

void ConsoleOutput::ClearProgress()
{
    if (!progressShown)
        return;
    fputs(kClearLine, stderr);
    fflush(stderr);
    progressShown = false;
}
