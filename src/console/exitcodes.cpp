// The exit-code table, generated from remote/README.md.
#include "exitcodes.h"

#include "exitcodetable.h"

namespace {
const char kSignal[] = "%1 (signal %2)";
constexpr int kSignalBase = 128;
}

QString ExitCodeMeaning(int code)
{
    for (const ExitCodeEntry &entry : kExitCodes)
        if (entry.code == code)
            return QString::fromUtf8(entry.meaning);
    if (code > kSignalBase && code < kSignalBase + 65)
        return QString::fromLatin1(kSignal).arg(QString::fromUtf8(kSignalMeaning)).arg(code - kSignalBase);
    return QString();
}

QString ShortMeaning(int code)
{
    const QString meaning = ExitCodeMeaning(code);
    qsizetype end = meaning.size();
    for (const QChar separator : {QLatin1Char(':'), QLatin1Char('('), QLatin1Char(';')}) {
        const qsizetype at = meaning.indexOf(separator);
        if (at > 0 && at < end)
            end = at;
    }
    return meaning.left(end).trimmed();
}
