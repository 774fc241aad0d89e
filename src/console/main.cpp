// kestrid-console: the operator console that plays the Kestrid agent's
// parent. Start-up: options, the password (read now, before the agent
// starts), the inventory, the line input, then one session in the event
// loop. Every start-up error is one line that says why.
#include "becomechannel.h"
#include "commands.h"
#include "inventory.h"
#include "lineinput.h"
#include "options.h"
#include "passwords.h"
#include "privatedirs.h"
#include "safetext.h"
#include "session.h"
#include "targetpattern.h"

#include "Common/buildsettings.h"

#include <QCoreApplication>
#include <QFile>

#include <memory>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <fcntl.h>
#include <sys/prctl.h>
#include <unistd.h>

namespace {

const char kNoScript[] = "kestrid-console: cannot read the script %1: %2\n";
const char kNotePrefix[] = "kestrid-console: ";
const char kStandardInput[] = "stdin";
const char kBecomeOption[] = "become-password";
const char kBecomeLogin[] = "sudo on the targets";
const char kBecomeInputTwice[] =
    "kestrid-console: --become-password-fd 0 needs --script: standard input carries the commands\n";
const char kNoBecomeTerminal[] = "-K: no terminal to ask on; --become-password-file or --become-password-fd gives it";
const char kBecomeCancelled[] = "-K: no sudo password given";
const char kBecomeTooLong[] = "the sudo password is longer than %1 bytes; refused";
// The scripts read one message of at most 4096 bytes (remote/password.sh).
constexpr int kBecomeMaxBytes = 4096;
const char kInputTwice[] =
    "kestrid-console: --password-fd 0 needs --script: standard input carries the commands\n";

// What it quotes (an inventory's words, a path) through the one escape.
void complain(const QString &text)
{
    fputs(SafeLines(text.toLocal8Bit()).constData(), stderr);
}

} // namespace

int main(int argc, char *argv[])
{
    // The console holds passwords in memory: no core dump, no ptrace by
    // other processes of the user.
    prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kestrid-console"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KESTRID_VERSION));

    std::optional<ConsoleSettings> settings = ParseOptions(QCoreApplication::arguments());
    if (!settings)
        return kUsageStatus;

    if (settings->passwordFd == STDIN_FILENO && settings->script.isEmpty()) {
        complain(QString::fromLatin1(kInputTwice));
        return kUsageStatus;
    }
    Passwords passwords;
    QString refusal;
    if (settings->passwordFd >= 0)
        refusal = passwords.UseDescriptor(settings->passwordFd);
    else if (!settings->passwordFile.isEmpty())
        refusal = passwords.UseFile(settings->passwordFile);
    if (!refusal.isEmpty()) {
        complain(QStringLiteral("kestrid-console: ") + refusal + QLatin1Char('\n'));
        return kUsageStatus;
    }

    // The sudo password apart from the login's: asked for once, now.
    std::unique_ptr<BecomeChannel> become;
    if (settings->askBecomePassword || settings->becomePasswordFd >= 0 || !settings->becomePasswordFile.isEmpty()) {
        Passwords sudo(kBecomeOption, true);
        if (settings->becomePasswordFd == STDIN_FILENO && settings->script.isEmpty()) {
            complain(QString::fromLatin1(kBecomeInputTwice));
            return kUsageStatus;
        }
        if (settings->becomePasswordFd >= 0)
            refusal = sudo.UseDescriptor(settings->becomePasswordFd);
        else if (!settings->becomePasswordFile.isEmpty())
            refusal = sudo.UseFile(settings->becomePasswordFile);
        else if (!isatty(STDIN_FILENO))
            refusal = QString::fromLatin1(kNoBecomeTerminal);
        std::optional<QByteArray> secret;
        if (refusal.isEmpty()) {
            secret = sudo.For(kBecomeLogin, false);
            if (!secret)
                refusal = QString::fromLatin1(kBecomeCancelled);
            else if (secret->size() > kBecomeMaxBytes)
                refusal = QString::fromLatin1(kBecomeTooLong).arg(kBecomeMaxBytes);
        }
        if (!refusal.isEmpty()) {
            complain(QLatin1String(kNotePrefix) + refusal + QLatin1Char('\n'));
            return kUsageStatus;
        }
        become = std::make_unique<BecomeChannel>(*secret);
        secret->fill('\0');
        settings->becomeFd = become->AgentEnd();
    }

    Inventory inventory;
    inventory.SetLimit(settings->limit);
    if (!settings->inventory.isEmpty()) {
        QStringList notes;
        const QString problem = inventory.Load(settings->inventory, &notes);
        if (!problem.isEmpty()) {
            complain(QLatin1String(kNotePrefix) + problem + QLatin1Char('\n'));
            return kUsageStatus;
        }
        for (const QString &note : notes)
            complain(QLatin1String(kNotePrefix) + note + QLatin1Char('\n'));
    }
    // A limit that names nothing is a usage error now, not at each command.
    if (!settings->limit.isEmpty()) {
        QList<Target> within;
        const QString problem = SelectTargets("--limit", {settings->limit}, inventory, &within);
        if (!problem.isEmpty()) {
            complain(QLatin1String(kNotePrefix) + problem + QLatin1Char('\n'));
            return kUsageStatus;
        }
    }

    int scriptFd = -1;
    if (!settings->script.isEmpty()) {
        scriptFd = open(QFile::encodeName(settings->script).constData(), O_RDONLY | O_CLOEXEC);
        if (scriptFd < 0) {
            complain(QString::fromLatin1(kNoScript).arg(settings->script, QString::fromLocal8Bit(strerror(errno))));
            return kUsageStatus;
        }
    }

    // The directories the agent is given, checked once everything else is.
    refusal = PrepareOutputDirectory(&settings->outputDir);
    if (refusal.isEmpty() && !settings->resultDir.isEmpty())
        refusal = PrepareResultDirectory(&settings->resultDir);
    std::unique_ptr<QTemporaryDir> privateDir;
    if (refusal.isEmpty())
        privateDir = MakePrivateDirectory(&refusal);
    if (!refusal.isEmpty()) {
        complain(QLatin1String(kNotePrefix) + refusal + QLatin1Char('\n'));
        return kUsageStatus;
    }
    settings->privateDir = privateDir->path();
    if (settings->resultDir.isEmpty())
        settings->resultDir = settings->outputDir;

    LineInput *input = nullptr;
    bool interactive = false;
    if (scriptFd >= 0) {
        input = new ScriptInput(scriptFd, settings->script, &app);
    } else if (isatty(STDIN_FILENO)) {
        auto *terminal = new TerminalInput(DefaultHistoryPath(), &app);
        terminal->SetCompletions(CommandNames(), inventory.Names());
        input = terminal;
        interactive = true;
    } else {
        input = new ScriptInput(STDIN_FILENO, QString::fromLatin1(kStandardInput), &app);
    }

    Session session(*settings, inventory, passwords, input, interactive);
    QObject::connect(&session, &Session::Ended, &app, &QCoreApplication::exit, Qt::QueuedConnection);
    session.Start();
    return app.exec();
}
