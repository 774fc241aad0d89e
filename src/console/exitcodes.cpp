// The exit-code table, generated from remote/README.md.
#include "exitcodes.h"

#include "exitcodetable.h"

namespace {
// The table says "ended by signal n": n is filled in.
const char kSignalPlaceholder[] = " n";
const char kSignalNumber[] = " %1";
constexpr int kSignalBase = 128;
}

QString ExitCodeMeaning(int code)
{
    for (const ExitCodeEntry &entry : kExitCodes)
        if (entry.code == code)
            return QString::fromUtf8(entry.meaning);
    if (code > kSignalBase && code < kSignalBase + 65)
    {
        QString meaning = QString::fromUtf8(kSignalMeaning);
        if (meaning.endsWith(QLatin1String(kSignalPlaceholder)))
            meaning.chop(qstrlen(kSignalPlaceholder));
        return meaning + QString::fromLatin1(kSignalNumber).arg(code - kSignalBase);
    }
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
