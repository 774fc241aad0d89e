// Start-up: checks the command line, opens the trace in the output
// directory, refuses to run unless the suite's parent gave the launch code,
// creates the scout, hands it the terminating signals and runs the event
// loop.
#include "Common/buildsettings.h"
#include "Common/protocol.h"
#include "Common/ulktrace.h"
#include "kestrid/scout.h"
#include "kestrid/terminationsignals.h"

#include <QCoreApplication>
#include <QStringList>

#include <clocale>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <langinfo.h>
#include <sys/prctl.h>

namespace {

const char kUsage[] = "Usage: Kestrid secretcode outputlocation portnumber\n";
const char kRefusal[] = "This program cannot be run separately";
const char kMaskedLaunchCode[] = "***";

void PrintUsage()
{
    fputs(kUsage, stdout);
}

bool LaunchCodeGiven(const QStringList &arguments)
{
    for (int i = 1; i < arguments.size(); ++i) {
        if (arguments.at(i) == QLatin1String(KESTRID_LAUNCH_CODE))
            return true;
    }
    return false;
}

// Program path and arguments 1 to 4, the launch code masked.
QString TracedCommandLine(const QStringList &arguments)
{
    QStringList shown;
    for (int i = 0; i <= 4; ++i) {
        const QString argument = arguments.value(i);
        shown << (i > 0 && argument == QLatin1String(KESTRID_LAUNCH_CODE)
                      ? QString::fromLatin1(kMaskedLaunchCode)
                      : argument);
    }
    return shown.join(QLatin1Char(' '));
}

// An empty directory stands for the working directory.
QString TracePath(const QString &outputDir)
{
    if (outputDir.isEmpty() || outputDir.endsWith(QLatin1Char('/')))
        return outputDir + QLatin1String(Protocol::kTraceFileName);
    return outputDir + QLatin1Char('/') + QLatin1String(Protocol::kTraceFileName);
}

// Texts, file names and child environments are UTF-8 throughout; a locale
// that is not makes the character type UTF-8 (the environment that children
// inherit stays as it was).
void KeepUtf8Locale()
{
    setlocale(LC_ALL, "");
    if (strcmp(nl_langinfo(CODESET), "UTF-8") != 0)
        setlocale(LC_CTYPE, "C.UTF-8");
}

} // namespace

int main(int argc, char *argv[])
{
    // No core dump, and no attaching without privilege: the agent's memory holds
    // the targets' passwords. The scripts it starts are dumpable again.
    prctl(PR_SET_DUMPABLE, 0);
    KeepUtf8Locale();
    QCoreApplication application(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() < 4) {
        PrintUsage();
        return 1;
    }

    __UlkDbgTraceOpen(TracePath(OutputDirectory(arguments)).toUtf8().constData(), __FILE__);
    ULK_TRACE(TracedCommandLine(arguments));

    if (!LaunchCodeGiven(arguments)) {
        ULK_TRACE(kRefusal);
        fprintf(stderr, "%s\n\n", kRefusal);
        exit(2);
    }

    CScout *scout = new CScout();
    // A terminating signal ends the script runs, then the process.
    const TerminationSignals terminationSignals([scout](int number) { scout->EndOnSignal(number); });
    // The event loop returns once the link has failed.
    application.exec();
    scout->EndProcess();
    return 0;
}
