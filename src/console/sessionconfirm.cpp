// The confirmation of a removal: what it acts on is shown, and on a
// terminal confirmed first.
#include "session.h"

#include "commands.h"
#include "interrupts.h"
#include "lineinput.h"

#include <unistd.h>

namespace {

const char kRemovalList[] = "remove acts on every target described in this session (%1):";
const char kRemovalHostsList[] = "remove runs on each host described in this session, in an agent of its own (%1):";
const char kRemovalTarget[] = "  %1";
const char kRemovalService[] = "  %1, service %2";
const char kRemovalRaw[] = "  a target described by a raw line";
const char kRemovalReboot[] = "then reboots the target after %1 s%2";
const char kRemovalHostsReboot[] = "then reboots each of these hosts after %1 s%2";
const char kRemovalMessage[] = " with the message \"%1\"";
const char kRemovalQuestion[] = "Remove?";
const char kRemovalServicesQuestion[] = "Remove %1 from %2 host(s)?";
const char kNoTerminal[] =
    "remove: no terminal to confirm on; remove --yes (or the console's --yes) removes without asking; nothing sent";

} // namespace

// What a removal acts on is shown first; on a terminal it is confirmed,
// without one only --yes lets it run (`refusal` then says why not).
bool Session::ConfirmRemoval(const ConsoleCommand &command, QString *refusal)
{
    QStringList lines;
    QStringList services;
    if (command.eachHost && !command.targets.isEmpty()) {
        lines << QString::fromLatin1(kRemovalHostsList).arg(command.targets.size());
        for (const Target &target : command.targets) {
            const QString service = QString::fromUtf8(serviceOf.value(target.Login()).second);
            lines << QString::fromLatin1(kRemovalService).arg(QString::fromUtf8(target.Login()), service);
            if (!services.contains(service))
                services << service;
        }
    } else {
        const int count = qMax(tracker.DescribedTargets(), int(described.size()));
        lines << QString::fromLatin1(kRemovalList).arg(count);
        for (const Target &target : described)
            lines << QString::fromLatin1(kRemovalTarget).arg(QString::fromUtf8(target.Login()));
        for (int i = int(described.size()); i < count; ++i)
            lines << QString::fromLatin1(kRemovalRaw);
    }
    const QList<QByteArray> fields = command.head.split(' ');
    if (fields.value(2) == "1") {
        const QByteArray message = fields.mid(4).join(' ');
        lines << QString::fromLatin1(services.isEmpty() ? kRemovalReboot : kRemovalHostsReboot)
                     .arg(QString::fromUtf8(fields.value(3)),
                          message.isEmpty() ? QString() : QString::fromLatin1(kRemovalMessage).arg(QString::fromUtf8(message)));
    }
    Note(lines.join(QLatin1Char('\n')));
    if (command.confirmed || settings.yes)
        return true;
    if (!isatty(STDIN_FILENO)) {
        // A raw line is the protocol's own, sent as it is.
        if (command.eachHost)
            *refusal = QString::fromLatin1(kNoTerminal);
        return !command.eachHost;
    }
    const QString question = services.isEmpty()
        ? QString::fromLatin1(kRemovalQuestion)
        : QString::fromLatin1(kRemovalServicesQuestion).arg(services.join(QLatin1String(", "))).arg(command.targets.size());
    const bool yes = ConfirmOnTerminal(question);
    interrupts->Discard();
    return yes;
}
