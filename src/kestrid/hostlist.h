// Host records and the host list document ("hosts", one "host" per entry).
#pragma once

#include <QList>
#include <QString>
#include <QTextStream>

class CHost
{
public:
    virtual ~CHost() = default;

    QString name;
    QString ipAddress;
    QString osType;
};

// Refers to hosts it does not own.
class CHostPtrList
{
public:
    virtual ~CHostPtrList() = default;

    QList<CHost *> hosts;
};

// Appends the host list document, 5 blanks an indent, no XML declaration.
QTextStream &operator<<(QTextStream &stream, const CHostPtrList &list);
