// The confirmation of a removal: what it acts on is shown, and on a
// terminal confirmed first.
#include "removalconfirm.h"

#include "commands.h"
#include "consoleoutput.h"
#include "interrupts.h"
#include "lineinput.h"

#include <unistd.h>

namespace {

const char kRemovalList[] = "remove acts on every target described in this session (%1):";
const char kRemovalInstalledList[] = "remove runs on each host this session installed on, in an agent of its own (%1):";
const char kRemovalNamedList[] = "remove runs on each host named, in an agent of its own (%1):";
const char kRemovalTarget[] = "  %1";
const char kRemovalService[] = "  %1, service %2";
const char kRemovalRaw[] = "  a target described by a raw line";
const char kRemovalReboot[] = "then reboots the target after %1 s%2";
const char kRemovalHostsReboot[] =
    "then reboots each of these hosts whose removal succeeded, %1%2, and waits up to %3 s for each to answer "
    "with a new boot id";
const char kRounded[] = " (%1 s rounded up to whole minutes: the target's shutdown takes minutes)";
const char kRemovalMessage[] = " with the message \"%1\"";
const char kRemovalQuestion[] = "Remove?";
const char kRemovalServicesQuestion[] = "Remove %1 from %2 host(s)?";
const char kRemovalRebootQuestion[] = "Remove %1 from %2 host(s) and reboot them %3?";
const char kNoTerminal[] =
    "remove: no terminal to confirm on; remove --yes (or the console's --yes) removes without asking; nothing sent";

} // namespace

bool ConfirmRemoval(const ConsoleCommand &command, const QList<InstalledHosts::Host> &removing, int describedCount,
                    const QList<Target> &described, const ConsoleSettings &settings, ConsoleOutput &out,
                    Interrupts *interrupts, QString *refusal)
{
    QStringList lines;
    QStringList services;
    if (command.eachHost) {
        lines << QString::fromLatin1(command.service.isEmpty() ? kRemovalInstalledList : kRemovalNamedList)
                     .arg(removing.size());
        for (const InstalledHosts::Host &host : removing) {
            const QString service = QString::fromUtf8(host.service);
            lines << QString::fromLatin1(kRemovalService).arg(QString::fromUtf8(host.target.Login()), service);
            if (!services.contains(service))
                services << service;
        }
    } else {
        const int count = qMax(describedCount, int(described.size()));
        lines << QString::fromLatin1(kRemovalList).arg(count);
        for (const Target &target : described)
            lines << QString::fromLatin1(kRemovalTarget).arg(QString::fromUtf8(target.Login()));
        for (int i = int(described.size()); i < count; ++i)
            lines << QString::fromLatin1(kRemovalRaw);
    }
    const QList<QByteArray> fields = command.head.split(' ');
    const QString delay = RebootDelayText(command.rebootSeconds);
    if (command.eachHost && command.reboot) {
        const uint seconds = command.rebootSeconds.toUInt();
        const QString rounded = seconds % 60 != 0 ? QString::fromLatin1(kRounded).arg(seconds) : QString();
        const QString message = command.rebootMessage.isEmpty()
            ? QString()
            : QString::fromLatin1(kRemovalMessage).arg(QString::fromUtf8(command.rebootMessage));
        lines << QString::fromLatin1(kRemovalHostsReboot).arg(delay + rounded, message).arg(settings.rebootTimeoutS);
    } else if (!command.eachHost && fields.value(2) == "1") {
        const QByteArray message = fields.mid(4).join(' ');
        lines << QString::fromLatin1(kRemovalReboot)
                     .arg(QString::fromUtf8(fields.value(3)),
                          message.isEmpty() ? QString() : QString::fromLatin1(kRemovalMessage).arg(QString::fromUtf8(message)));
    }
    out.Note(lines.join(QLatin1Char('\n')));
    if (command.confirmed || settings.yes)
        return true;
    if (!isatty(STDIN_FILENO)) {
        // A raw line is the protocol's own, sent as it is.
        if (command.eachHost)
            *refusal = QString::fromLatin1(kNoTerminal);
        return !command.eachHost;
    }
    const QString named = services.join(QLatin1String(", "));
    const QString question = !command.eachHost ? QString::fromLatin1(kRemovalQuestion)
        : command.reboot ? QString::fromLatin1(kRemovalRebootQuestion).arg(named).arg(removing.size()).arg(delay)
                         : QString::fromLatin1(kRemovalServicesQuestion).arg(named).arg(removing.size());
    const bool yes = ConfirmOnTerminal(question);
    interrupts->Discard();
    return yes;
}
