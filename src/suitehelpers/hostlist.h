// Host records and the list of them that the scout holds; nothing fills it.
// Its document form is hostlistdocument.h.
#pragma once

#include <QList>
#include <QString>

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
