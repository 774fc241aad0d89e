// What a command did on each host: the words of each run's evidence, a row
// per host, the totals by host.
#include "hostoutcome.h"

#include "safetext.h"

#include "exitcodes.h"

#include <QJsonArray>

#include <algorithm>

namespace {

const char kNotStarted[] = "not started";
const char kNoReply[] = "no reply";
const char kAgentsAnswer[] = "agent's answer";
const char kFailedCode[] = "code %1";
const char kDiscovered[] = "discovered";
const char kDone[] = "done";
const char kNoSystemd[] = "target has no systemd";
const char kInstalled[] = "installed";
const char kReinstalled[] = "already installed: placed again";
const char kReinstalledVerb[] = "already installed: placed again, systemctl %1";
const char kSkipped[] = "skipped (skip flag)";
const char kRemoved[] = "removed";
const char kAbsent[] = "was not installed";
const char kForeign[] = "a unit the suite did not place: left alone";
const char kScheduled[] = "reboot scheduled";
const char kBack[] = "rebooted and back after %1 s";
const char kNotBack[] = "rebooted, did not come back";
const char kNotRebooted[] = "not rebooted";
const char kTotals[] = "  %1 host(s): %2 changed, %3 unchanged";
const char kTotalsFailed[] = ", %1 failed";
const char kTotalsNotStarted[] = ", %1 not started";
const char kSeconds[] = "%1";
const char kNameHeading[] = "name";
const char kHeadings[][16] = {"host", "code", "what happened", "seconds", "reason / facts"};
constexpr int kNoSystemdCode = 11;

// What one run says about its host.
struct Said {
    QString text;
    bool changed = false;
    bool failed = false;
};

Said said(const Run &run)
{
    if (run.notStarted)
        return {QString::fromLatin1(kNotStarted), false, false};
    if (!run.done)
        return {QString::fromLatin1(kNoReply), false, true};
    if (run.step == "reboot" && run.back == Run::Return::Back)
        return {QString::fromLatin1(kBack).arg(run.backSeconds, 0, 'f', 1), true, false};
    if (run.step == "reboot" && run.back == Run::Return::NotBack)
        return {QString::fromLatin1(kNotBack), true, true};
    if (!RunSucceeded(run)) {
        const QString meaning = run.agentsOwn ? QString::fromLatin1(kAgentsAnswer) : ShortMeaning(run.code);
        return {meaning.isEmpty() ? QString::fromLatin1(kFailedCode).arg(run.code) : meaning, false, true};
    }
    if (run.step == "remove" && run.code == kNoSystemdCode)
        return {QString::fromLatin1(kNoSystemd), false, false};
    if (run.step == "discovery")
        return {QString::fromLatin1(kDiscovered), false, false};
    const QString words = OutcomeWords(run);
    // Without a word of evidence a service run that succeeded may have
    // changed the host.
    const bool unchanged = run.outcome == "skipped" || run.outcome == "absent" || run.outcome == "foreign";
    return {words.isEmpty() ? QString::fromLatin1(kDone) : words, !unchanged, false};
}

// Each host counted once: failed, else not started, else changed or not.
struct Totals {
    int changed = 0, unchanged = 0, failed = 0, notStarted = 0;
};

Totals totalsOf(const QList<HostOutcome> &hosts)
{
    Totals totals;
    for (const HostOutcome &host : hosts) {
        if (host.failed)
            ++totals.failed;
        else if (host.notStarted)
            ++totals.notStarted;
        else if (host.changed)
            ++totals.changed;
        else
            ++totals.unchanged;
    }
    return totals;
}

} // namespace

QString OutcomeWords(const Run &run)
{
    const QByteArray &outcome = run.outcome;
    if (run.step == "install") {
        if (outcome == "installed")
            return QString::fromLatin1(kInstalled);
        if (outcome == "reinstalled")
            return run.verb.isEmpty() || run.verb == "install"
                ? QString::fromLatin1(kReinstalled)
                : QString::fromLatin1(kReinstalledVerb).arg(QString::fromUtf8(run.verb));
        if (outcome == "skipped")
            return QString::fromLatin1(kSkipped);
    } else if (run.step == "remove") {
        if (outcome == "removed")
            return QString::fromLatin1(kRemoved);
        if (outcome == "absent")
            return QString::fromLatin1(kAbsent);
        if (outcome == "foreign")
            return QString::fromLatin1(kForeign);
    } else if (run.step == "reboot" && outcome == "scheduled") {
        return QString::fromLatin1(kScheduled);
    }
    return QString();
}

QList<HostOutcome> HostOutcomes(const QList<Run> &runs)
{
    QList<HostOutcome> hosts;
    QList<QByteArray> logins;
    QList<QList<const Run *>> runsOf;
    for (const Run &run : runs) {
        const QByteArray login = run.target.Login();
        qsizetype at = logins.indexOf(login);
        if (at < 0) {
            at = logins.size();
            logins << login;
            runsOf.append(QList<const Run *>());
        }
        runsOf[at] << &run;
    }
    for (const QList<const Run *> &own : qAsConst(runsOf)) {
        HostOutcome host;
        host.target = own.last()->target;
        host.done = true;
        host.notStarted = true;
        QStringList texts;
        bool rebootAsked = false, rebooted = false;
        for (const Run *run : own) {
            const Said what = said(*run);
            host.seconds = qMax(host.seconds, run->seconds);
            host.done = host.done && (run->done || run->notStarted);
            host.notStarted = host.notStarted && run->notStarted;
            host.changed = host.changed || what.changed;
            rebootAsked = rebootAsked || run->rebootAsked;
            rebooted = rebooted || run->step == "reboot";
            if (run->code == 0 && !run->facts.isEmpty())
                host.facts = FactsSummary(run->facts);
            if (what.failed && !host.failed) {
                host.failed = true;
                host.code = run->done ? run->code : -1;
                host.detail = run->reason;
                // A reboot that did not come back followed a removal that did.
                if (run->step != "reboot")
                    texts.clear();
                texts << what.text;
            } else if (!host.failed) {
                host.code = run->done ? run->code : -1;
                texts << what.text;
            }
            if (run->step == "reboot" && run->back == Run::Return::NotBack)
                host.detail = run->notBackWhy;
        }
        if (rebootAsked && !rebooted && !host.notStarted)
            texts << QString::fromLatin1(kNotRebooted);
        // A reboot's own words say it was scheduled; its return says more.
        if (texts.size() > 1 && texts.contains(QString::fromLatin1(kScheduled))
            && std::any_of(own.cbegin(), own.cend(), [](const Run *run) { return run->back != Run::Return::Unwatched; }))
            texts.removeAll(QString::fromLatin1(kScheduled));
        if (host.notStarted)
            texts = QStringList{QString::fromLatin1(kNotStarted)};
        host.what = texts.join(QLatin1String(", "));
        hosts << host;
    }
    return hosts;
}

QString HostTotals(const QList<HostOutcome> &hosts)
{
    const auto [changed, unchanged, failed, notStarted] = totalsOf(hosts);
    QString line = QString::fromLatin1(kTotals).arg(hosts.size()).arg(changed).arg(unchanged);
    if (failed > 0)
        line += QString::fromLatin1(kTotalsFailed).arg(failed);
    if (notStarted > 0)
        line += QString::fromLatin1(kTotalsNotStarted).arg(notStarted);
    return line + QLatin1Char('\n');
}

QString HostTable(const QList<HostOutcome> &hosts)
{
    // The inventory's names, when some host has one.
    const bool named = std::any_of(hosts.cbegin(), hosts.cend(), [](const HostOutcome &host) {
        return host.target.name != host.target.ProtocolAddress();
    });
    QList<QStringList> rows;
    QStringList headings;
    if (named)
        headings << QString::fromLatin1(kNameHeading);
    for (const char *heading : kHeadings)
        headings << QString::fromLatin1(heading);
    rows << headings;
    for (const HostOutcome &host : hosts) {
        QStringList row;
        if (named)
            row << QString::fromUtf8(host.target.name);
        row << QString::fromUtf8(host.target.Login()) << (host.code >= 0 ? QString::number(host.code) : QStringLiteral("-"))
            << host.what << QString::fromLatin1(kSeconds).arg(host.seconds, 0, 'f', 3)
            << (host.failed ? host.detail : host.facts);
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
    return table + HostTotals(hosts);
}

QJsonObject RecapJson(const QByteArray &command, const QList<HostOutcome> &hosts)
{
    QJsonArray rows;
    for (const HostOutcome &host : hosts) {
        QJsonObject row;
        row.insert(QStringLiteral("name"), QString::fromUtf8(host.target.name));
        row.insert(QStringLiteral("host"), QString::fromUtf8(host.target.ProtocolAddress()));
        row.insert(QStringLiteral("target"), QString::fromUtf8(host.target.Login()));
        row.insert(QStringLiteral("what"), host.what);
        row.insert(QStringLiteral("code"), host.code);
        row.insert(QStringLiteral("changed"), host.changed && !host.notStarted);
        row.insert(QStringLiteral("failed"), host.failed);
        row.insert(QStringLiteral("not_started"), host.notStarted);
        row.insert(QStringLiteral("seconds"), host.seconds);
        if (host.failed)
            row.insert(QStringLiteral("reason"), host.detail);
        rows.append(row);
    }
    const auto [changed, unchanged, failed, notStarted] = totalsOf(hosts);
    QJsonObject totals;
    totals.insert(QStringLiteral("hosts"), int(hosts.size()));
    totals.insert(QStringLiteral("changed"), changed);
    totals.insert(QStringLiteral("unchanged"), unchanged);
    totals.insert(QStringLiteral("failed"), failed);
    totals.insert(QStringLiteral("not_started"), notStarted);
    QJsonObject recap;
    recap.insert(QStringLiteral("command"), QString::fromUtf8(command));
    recap.insert(QStringLiteral("hosts"), rows);
    recap.insert(QStringLiteral("totals"), totals);
    QJsonObject object;
    object.insert(QStringLiteral("recap"), recap);
    return object;
}
