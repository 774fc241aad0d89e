// The confirmation of a removal: what it acts on is shown, and on a
// terminal confirmed first.
#include "session.h"

#include "commands.h"
#include "interrupts.h"
#include "lineinput.h"

#include <unistd.h>

namespace {

const char kRemovalList[] = "remove acts on every target described in this session (%1):";
const char kRemovalTarget[] = "  %1";
const char kRemovalService[] = "  %1, service %2";
const char kRemovalRaw[] = "  a target described by a raw line";
const char kRemovalReboot[] = "then reboots the target after %1 s%2";
const char kRemovalMessage[] = " with the message \"%1\"";
const char kRemovalQuestion[] = "Remove?";

} // namespace

// On a terminal, what a removal acts on is shown and confirmed first.
bool Session::ConfirmRemoval(const ConsoleCommand &command)
{
    QStringList lines;
    const int count = qMax(tracker.DescribedTargets(), int(described.size()));
    lines << QString::fromLatin1(kRemovalList).arg(count);
    for (const Target &target : described)
        lines << QString::fromLatin1(kRemovalTarget).arg(QString::fromUtf8(target.Login()));
    for (int i = int(described.size()); i < count; ++i)
        lines << QString::fromLatin1(kRemovalRaw);
    const QList<QByteArray> fields = command.head.split(' ');
    if (fields.value(2) == "1") {
        const QByteArray message = fields.mid(4).join(' ');
        lines << QString::fromLatin1(kRemovalReboot)
                     .arg(QString::fromUtf8(fields.value(3)),
                          message.isEmpty() ? QString() : QString::fromLatin1(kRemovalMessage).arg(QString::fromUtf8(message)));
    }
    Note(lines.join(QLatin1Char('\n')));
    if (command.confirmed || settings.yes || !isatty(STDIN_FILENO))
        return true;
    const bool yes = ConfirmOnTerminal(QString::fromLatin1(kRemovalQuestion));
    interrupts->Discard();
    return yes;
}
