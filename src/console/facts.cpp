// The facts of a discovery's result document.
#include "facts.h"

#include "privatedirs.h"
#include "safetext.h"

#include <QJsonValue>
#include <QXmlStreamReader>

namespace {

const char kRoot[] = "host";
const char kHeadingName[] = "fact";
const char kHeadingValue[] = "value";
const char kIndent[] = "    ";
const char kMissing[] = "no result document %1";
const char kMalformed[] = "result document %1 unreadable: %2";
const char kRefused[] = "result document %1 not read: %2";
// Far more than the scripts let a document be.
constexpr qint64 kMaxDocumentBytes = 1024 * 1024;
const char kNotAHost[] = "root element is not \"host\"";
const char kWhyNone[] = "    (%1)\n";
const char kGiB[] = "%1 GiB";
const char kDaysHours[] = "%1 d %2 h";
const char kHoursMinutes[] = "%1 h %2 min";
const char kMinutes[] = "%1 min";
const char kKernel[] = "kernel %1";
constexpr double kKiBPerGiB = 1024.0 * 1024.0;
constexpr qint64 kSecondsPerMinute = 60;
constexpr qint64 kMinutesPerHour = 60;
constexpr qint64 kHoursPerDay = 24;
// The facts whose values are whole numbers (JSON gives them as numbers).
const char *const kNumericFacts[] = {"uptime_seconds", "cpu_count", "memory_kib"};

QString row(const QString &name, const QString &value, qsizetype width)
{
    const QString line = QLatin1String(kIndent) + name.leftJustified(width) + QLatin1String("  ") + value;
    qsizetype end = line.size();
    while (end > 0 && line.at(end - 1) == QLatin1Char(' '))
        --end;
    return line.left(end) + QLatin1Char('\n');
}

// An uptime as people read it: days and hours, hours and minutes, or minutes.
QString duration(qint64 seconds)
{
    const qint64 minutes = seconds / kSecondsPerMinute;
    const qint64 hours = minutes / kMinutesPerHour;
    if (hours >= kHoursPerDay)
        return QString::fromLatin1(kDaysHours).arg(hours / kHoursPerDay).arg(hours % kHoursPerDay);
    if (hours > 0)
        return QString::fromLatin1(kHoursMinutes).arg(hours).arg(minutes % kMinutesPerHour);
    return QString::fromLatin1(kMinutes).arg(minutes);
}

// The name of a fact whose value is shown in other units than its element's.
QString shownName(const Fact &fact)
{
    if (fact.first == QLatin1String("memory_kib"))
        return QStringLiteral("memory");
    if (fact.first == QLatin1String("uptime_seconds"))
        return QStringLiteral("uptime");
    return fact.first;
}

// A raw value as people read it.
QString shown(const Fact &fact)
{
    bool ok = false;
    if (fact.first == QLatin1String("memory_kib")) {
        const double kib = fact.second.toDouble(&ok);
        if (ok)
            return QString::fromLatin1(kGiB).arg(kib / kKiBPerGiB, 0, 'f', 1);
    } else if (fact.first == QLatin1String("uptime_seconds")) {
        const qint64 seconds = fact.second.toLongLong(&ok);
        if (ok)
            return duration(seconds);
    }
    return fact.second;
}

bool isNumeric(const QString &name)
{
    for (const char *numeric : kNumericFacts)
        if (name == QLatin1String(numeric))
            return true;
    return false;
}

QString valueOf(const QList<Fact> &facts, const char *name)
{
    for (const Fact &fact : facts)
        if (fact.first == QLatin1String(name))
            return fact.second;
    return QString();
}

} // namespace

QList<Fact> ReadFacts(const QString &path, QString *error)
{
    QByteArray document;
    bool missing = false;
    const QString refusal = ReadTrustedFile(path, kMaxDocumentBytes, &document, &missing);
    if (!refusal.isEmpty()) {
        *error = missing ? QString::fromLatin1(kMissing).arg(path) : QString::fromLatin1(kRefused).arg(path, refusal);
        return {};
    }
    QXmlStreamReader reader(document);
    QList<Fact> facts;
    if (reader.readNextStartElement()) {
        if (reader.name() != QLatin1String(kRoot))
            reader.raiseError(QString::fromLatin1(kNotAHost));
        while (reader.readNextStartElement()) {
            const QString name = reader.name().toString();
            facts << Fact(name, reader.readElementText(QXmlStreamReader::IncludeChildElements));
        }
    }
    if (reader.hasError()) {
        *error = QString::fromLatin1(kMalformed).arg(path, reader.errorString());
        return {};
    }
    return facts;
}

QString FactsTable(const QString &path)
{
    QString error;
    const QList<Fact> facts = ReadFacts(path, &error);
    if (!error.isEmpty())
        return QString::fromLatin1(kWhyNone).arg(SafeText(error));
    qsizetype width = qstrlen(kHeadingName);
    for (const Fact &fact : facts)
        width = qMax(width, SafeText(shownName(fact)).size());
    QString table = row(QString::fromLatin1(kHeadingName), QString::fromLatin1(kHeadingValue), width);
    for (const Fact &fact : facts)
        table += row(SafeText(shownName(fact)), SafeText(shown(fact)), width);
    return table;
}

QString FactsSummary(const QList<Fact> &facts)
{
    QStringList parts;
    QString name = valueOf(facts, "os_pretty_name");
    if (name.isEmpty())
        name = (valueOf(facts, "os_name") + QLatin1Char(' ') + valueOf(facts, "os_version")).trimmed();
    if (!name.isEmpty())
        parts << name;
    const QString kernel = valueOf(facts, "kernel_release");
    if (!kernel.isEmpty())
        parts << QString::fromLatin1(kKernel).arg(kernel);
    return parts.join(QLatin1String(", "));
}

QJsonObject FactsJson(const QList<Fact> &facts)
{
    QJsonObject object;
    for (const Fact &fact : facts) {
        bool ok = false;
        const qint64 number = fact.second.toLongLong(&ok);
        if (!isNumeric(fact.first))
            object.insert(fact.first, fact.second);
        else if (ok)
            object.insert(fact.first, number);
        else if (fact.second.isEmpty())
            object.insert(fact.first, QJsonValue::Null);
        else
            object.insert(fact.first, fact.second);
    }
    return object;
}
