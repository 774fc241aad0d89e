// The facts table of a discovery's result document.
#include "facts.h"

#include <QFile>
#include <QList>
#include <QPair>
#include <QXmlStreamReader>

namespace {

const char kRoot[] = "host";
const char kHeadingName[] = "fact";
const char kHeadingValue[] = "value";
const char kIndent[] = "    ";
const char kMissing[] = "    (no result document %1)\n";
const char kMalformed[] = "    (result document %1 unreadable: %2)\n";
const char kNotAHost[] = "root element is not \"host\"";

using Fact = QPair<QString, QString>;

QString row(const QString &name, const QString &value, qsizetype width)
{
    return QLatin1String(kIndent) + name.leftJustified(width) + QLatin1String("  ") + value + QLatin1Char('\n');
}

} // namespace

QString FactsTable(const QString &path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString::fromLatin1(kMissing).arg(path);
    QXmlStreamReader reader(&file);
    QList<Fact> facts;
    if (reader.readNextStartElement()) {
        if (reader.name() != QLatin1String(kRoot))
            reader.raiseError(QString::fromLatin1(kNotAHost));
        while (reader.readNextStartElement()) {
            const QString name = reader.name().toString();
            facts << Fact(name, reader.readElementText(QXmlStreamReader::IncludeChildElements));
        }
    }
    if (reader.hasError())
        return QString::fromLatin1(kMalformed).arg(path, reader.errorString());

    qsizetype width = qstrlen(kHeadingName);
    for (const Fact &fact : facts)
        width = qMax(width, fact.first.size());
    QString table = row(QString::fromLatin1(kHeadingName), QString::fromLatin1(kHeadingValue), width);
    for (const Fact &fact : facts)
        table += row(fact.first, fact.second, width);
    return table;
}
