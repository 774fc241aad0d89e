// The description of the current remote target and of the service to be
// controlled on it. The scout holds one such record for its whole life;
// every request that names a target overwrites the fields it sets.
#pragma once

#include "suitehelpers/outputfileslot.h"

#include <QString>
#include <QStringList>

struct RemoteService
{
    QString targetName;
    QString uncHost;
    QString ipAddress;
    QString userName;
    QString password;
    QString serviceName;
    QString serviceExe;
    QString skipFlag;
    qint32 numServiceArgs = 0;
    QStringList serviceArgs;
    OutputFileSlot inputFile;
    OutputFileSlot outputFile;
    QString outputLocation;
    QString serviceControl;
    QStringList addFiles;

    // Sets the address and the host-name form that trace lines use:
    // unchanged, except that an IPv6 address takes the IPv6-literal form of
    // UNC paths (fe80::1 gives fe80--1.ipv6-literal.net).
    void SetAddress(const QString &address);
};

// TARVO_HOST, TARVO_IPADDR, TARVO_USER and TARVO_PWD: the target and its
// login, in the order every control-script run passes them.
QStringList LoginEntries(const RemoteService &target);

// TARVO_ADDFILES: the target's additional files, as the install and removal
// runs pass them.
QString AddFilesEntry(const RemoteService &target);

// Each value followed by one blank.
QString BlankTerminated(const QStringList &values);
