// kestrid-console: the operator console that plays the Kestrid agent's
// parent. Start-up: options, the password source, the line input, then
// one session in the event loop.
#include "lineinput.h"
#include "options.h"
#include "passwords.h"
#include "session.h"

#include "Common/buildsettings.h"

#include <QCoreApplication>
#include <QFile>

#include <cstdio>
#include <fcntl.h>
#include <unistd.h>

namespace {

const char kNoScript[] = "kestrid-console: cannot read the script %1\n";
const char kStandardInput[] = "stdin";
const char kInputTwice[] =
    "kestrid-console: --password-fd 0 needs --script: standard input carries the commands\n";

void complain(const QString &text)
{
    fputs(text.toLocal8Bit().constData(), stderr);
}

} // namespace

int main(int argc, char *argv[])
{
    QCoreApplication app(argc, argv);
    QCoreApplication::setApplicationName(QStringLiteral("kestrid-console"));
    QCoreApplication::setApplicationVersion(QStringLiteral(KESTRID_VERSION));

    const std::optional<ConsoleSettings> settings = ParseOptions(QCoreApplication::arguments());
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

    LineInput *input = nullptr;
    bool interactive = false;
    if (!settings->script.isEmpty()) {
        const int fd = open(QFile::encodeName(settings->script).constData(), O_RDONLY | O_CLOEXEC);
        if (fd < 0) {
            complain(QString::fromLatin1(kNoScript).arg(settings->script));
            return kUsageStatus;
        }
        input = new ScriptInput(fd, settings->script, &app);
    } else if (isatty(STDIN_FILENO)) {
        input = new TerminalInput(DefaultHistoryPath(), &app);
        interactive = true;
    } else {
        input = new ScriptInput(STDIN_FILENO, QString::fromLatin1(kStandardInput), &app);
    }

    Session session(*settings, passwords, input, interactive);
    QObject::connect(&session, &Session::Ended, &app, &QCoreApplication::exit, Qt::QueuedConnection);
    session.Start();
    return app.exec();
}
