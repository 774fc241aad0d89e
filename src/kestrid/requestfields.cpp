// Splitting a command line into fields, once, with the protocol's rules.
#include "requestfields.h"

RequestFields::RequestFields(const QString &line)
    : fields(line.split(QLatin1Char(' '), Qt::SkipEmptyParts))
{
}

RequestFields::RequestFields(const QString &line, int count)
{
    const QChar blank = QLatin1Char(' ');
    qsizetype at = 0;
    while (fields.size() < count) {
        while (at < line.size() && line.at(at) == blank)
            ++at;
        if (at == line.size())
            break;
        qsizetype end = line.indexOf(blank, at);
        if (end < 0)
            end = line.size();
        fields << line.mid(at, end - at);
        at = end;
    }
}

QString RequestFields::text(int index) const
{
    return fields.value(index);
}

int RequestFields::number(int index) const
{
    return text(index).trimmed().toInt();
}

int BlankCount(const QString &line)
{
    return int(line.count(QLatin1Char(' ')));
}
