// Splitting a command line into fields, once, with the protocol's rules.
#include "requestfields.h"

RequestFields::RequestFields(const QString &line)
    : fields(line.split(QLatin1Char(' '), Qt::SkipEmptyParts))
{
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
