// Showing runs.
#include "runreport.h"

#include "exitcodes.h"
#include "safetext.h"

#include <QJsonObject>

#include <algorithm>

namespace {

const char kDetail[] = "   %1  %2\n";
const char kFailed[] = "failed, %1: %2";
const char kFailedUnknown[] = "failed, code %1";
const char kRefused[] = "failed, the agent's own answer: %1";
const char kDone[] = "done";
const char kResult[] = "; result %1";
const char kReason[] = "   reason: %1\n";
const char kGuessed[] = "   (no status record: taken for the earliest of its kind still waiting)\n";
const char kCounts[] = "%1 done, %2 failed, %3 running of %4";
const char kTotals[] = "  %1 done, %2 failed, %3 not started\n";
const char kNotStarted[] = "not started";
const char kNoReply[] = "no reply";
const char kAgentsAnswer[] = "agent's answer";
const char kNothingToRemove[] = "nothing to remove: the target does not run systemd";
constexpr int kNoSystemdCode = 11;
// Its meaning lists every way a host is unreachable; the run's reason says
// which one happened.
constexpr int kUnreachableCode = 3;
const char kSeconds[] = "%1";
const char kNameHeading[] = "name";
const char kHeadings[][16] = {"host", "code", "meaning", "seconds", "reason / facts"};

// A reply as JSON gives it: the protocol's trailing blank left out.
QString replyText(const QByteArray &reply)
{
    qsizetype end = reply.size();
    while (end > 0 && reply.at(end - 1) == ' ')
        --end;
    return QString::fromUtf8(reply.left(end));
}

} // namespace

bool RunSucceeded(const Run &run)
{
    return run.done && (run.code == 0 || (run.step == "remove" && run.code == kNoSystemdCode && !run.agentsOwn));
}

QString RunDetail(const Run &run)
{
    QString outcome;
    if (run.notStarted) {
        outcome = QString::fromLatin1(kNotStarted);
    } else if (RunSucceeded(run) && run.code != 0) {
        outcome = QString::fromLatin1(kNothingToRemove);
    } else if (run.code == 0) {
        outcome = QString::fromLatin1(kDone);
        if (!run.resultPath.isEmpty())
            outcome += QString::fromLatin1(kResult).arg(run.resultPath);
    } else if (run.agentsOwn) {
        outcome = QString::fromLatin1(kRefused).arg(SafeText(run.reason));
    } else {
        const QString meaning = run.code == kUnreachableCode && !run.reason.isEmpty() ? ShortMeaning(run.code)
                                                                                      : ExitCodeMeaning(run.code);
        outcome = meaning.isEmpty() ? QString::fromLatin1(kFailedUnknown).arg(run.code)
                                    : QString::fromLatin1(kFailed).arg(run.code).arg(meaning);
    }
    QString text = QString::fromLatin1(kDetail).arg(QString::fromUtf8(run.target.Login()), outcome);
    if (!RunSucceeded(run) && !run.reason.isEmpty() && !run.agentsOwn)
        text += QString::fromLatin1(kReason).arg(SafeText(run.reason));
    if (!run.attributed)
        text += QString::fromLatin1(kGuessed);
    return text;
}

QString RunCounts(const QList<Run> &runs)
{
    int done = 0, failed = 0;
    for (const Run &run : runs) {
        if (RunSucceeded(run))
            ++done;
        else if (run.done)
            ++failed;
    }
    return QString::fromLatin1(kCounts).arg(done).arg(failed).arg(runs.size() - done - failed).arg(runs.size());
}

QString RunTotals(const QList<Run> &runs)
{
    int done = 0, notStarted = 0;
    for (const Run &run : runs) {
        if (RunSucceeded(run))
            ++done;
        else if (run.notStarted)
            ++notStarted;
    }
    // A run with no reply (the session stopped under it) failed.
    return QString::fromLatin1(kTotals).arg(done).arg(runs.size() - done - notStarted).arg(notStarted);
}

QString RunTable(const QList<Run> &runs)
{
    // The inventory's names, when some host has one.
    const bool named = std::any_of(runs.cbegin(), runs.cend(), [](const Run &run) {
        return run.target.name != run.target.ProtocolAddress();
    });
    QList<QStringList> rows;
    QStringList headings;
    if (named)
        headings << QString::fromLatin1(kNameHeading);
    for (const char *heading : kHeadings)
        headings << QString::fromLatin1(heading);
    rows << headings;
    for (const Run &run : runs) {
        QStringList row;
        if (named)
            row << QString::fromUtf8(run.target.name);
        QString meaning = run.notStarted ? QString::fromLatin1(kNotStarted)
            : !run.done                  ? QString::fromLatin1(kNoReply)
            : run.agentsOwn              ? QString::fromLatin1(kAgentsAnswer)
            : RunSucceeded(run) && run.code != 0 ? QString::fromLatin1(kNothingToRemove)
                                         : ShortMeaning(run.code);
        row << QString::fromUtf8(run.target.Login()) << (run.done ? QString::number(run.code) : QStringLiteral("-"))
            << meaning << QString::fromLatin1(kSeconds).arg(run.seconds, 0, 'f', 3)
            << (run.code == 0 ? FactsSummary(run.facts) : RunSucceeded(run) ? QString() : run.reason);
        // Escaped before the widths are taken, so the columns stay aligned.
        for (QString &cell : row)
            cell = SafeText(cell);
        rows << row;
    }
    const qsizetype columns = headings.size();
    QList<qsizetype> widths(columns, 0);
    for (const QStringList &row : rows)
        for (qsizetype column = 0; column < columns; ++column)
            widths[column] = qMax(widths[column], row.at(column).size());
    QString table;
    for (const QStringList &row : rows) {
        QString line;
        for (qsizetype column = 0; column + 1 < columns; ++column)
            line += row.at(column).leftJustified(widths[column]) + QLatin1String("  ");
        table += QLatin1String("  ") + (line + row.last()).trimmed() + QLatin1Char('\n');
    }
    return table + RunTotals(runs);
}

QJsonObject RunJson(const Run &run)
{
    QJsonObject object;
    object.insert(QStringLiteral("host"), QString::fromUtf8(run.target.ProtocolAddress()));
    object.insert(QStringLiteral("name"), QString::fromUtf8(run.target.name));
    object.insert(QStringLiteral("user"), QString::fromUtf8(run.target.user));
    object.insert(QStringLiteral("target"), QString::fromUtf8(run.target.Login()));
    object.insert(QStringLiteral("step"), QString::fromUtf8(run.step));
    object.insert(QStringLiteral("reply"), replyText(run.reply));
    object.insert(QStringLiteral("code"), run.code);
    object.insert(QStringLiteral("meaning"), run.agentsOwn ? QString() : ExitCodeMeaning(run.code));
    object.insert(QStringLiteral("reason"), run.reason);
    object.insert(QStringLiteral("attributed"), run.attributed);
    object.insert(QStringLiteral("seconds"), run.seconds);
    if (!run.resultPath.isEmpty())
        object.insert(QStringLiteral("result"), run.resultPath);
    if (!run.facts.isEmpty())
        object.insert(QStringLiteral("facts"), FactsJson(run.facts));
    return object;
}

QJsonObject ReplyJson(const QByteArray &reply, double seconds)
{
    QJsonObject object;
    object.insert(QStringLiteral("reply"), replyText(reply));
    const int code = ReplyCode(reply);
    if (code >= 0)
        object.insert(QStringLiteral("code"), code);
    object.insert(QStringLiteral("seconds"), seconds);
    return object;
}
