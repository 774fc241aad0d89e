// Showing runs.
#include "runreport.h"

#include "exitcodes.h"
#include "safetext.h"
#include "hostoutcome.h"

#include "Common/protocol.h"

#include <QJsonObject>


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
const char kBack[] = "back after %1 s (a new boot id)";
const char kNotBack[] = "did not come back: %1";
const char kNotStarted[] = "not started";
const char kNothingToRemove[] = "nothing to remove: the target does not run systemd";
constexpr int kNoSystemdCode = 11;
// Its meaning lists every way a host is unreachable; the run's reason says
// which one happened.
constexpr int kUnreachableCode = 3;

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
    if (run.step == "reboot" && run.back == Run::Return::NotBack)
        return false;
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
        const QString what = OutcomeWords(run);
        if (!what.isEmpty())
            outcome += QLatin1String(": ") + what;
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

QString ReturnDetail(const Run &run)
{
    const QString what = run.back == Run::Return::Back
        ? QString::fromLatin1(kBack).arg(run.backSeconds, 0, 'f', 1)
        : QString::fromLatin1(kNotBack).arg(SafeText(run.notBackWhy));
    return QString::fromLatin1(kDetail).arg(QString::fromUtf8(run.target.Login()), what);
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
    if (!run.outcome.isEmpty())
        object.insert(QStringLiteral("outcome"), QString::fromUtf8(run.outcome));
    if (run.back == Run::Return::Back)
        object.insert(QStringLiteral("back_after"), run.backSeconds);
    else if (run.back == Run::Return::NotBack)
        object.insert(QStringLiteral("not_back"), run.notBackWhy);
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
