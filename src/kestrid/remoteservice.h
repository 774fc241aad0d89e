// The description of the current remote target and of the service to be
// controlled on it. The scout holds one such record for its whole life;
// every request that names a target overwrites the fields it sets.
#pragma once

#include <QByteArray>
#include <QFileDevice>
#include <QString>
#include <QStringList>
#include <QTextStream>

#include <memory>
#include <vector>

// One file of the OS-information transfer, with the stream that reads or
// writes it.
struct OutputFileSlot
{
    std::unique_ptr<QFileDevice> file;
    std::unique_ptr<QTextStream> stream;
    QString fileName;
    QString directory;
    qint32 openMode = 0;
    qint32 flag = 0;
};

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
    std::vector<QByteArray> serviceArgs; // UTF-8, each zero-terminated
    OutputFileSlot inputFile;
    OutputFileSlot outputFile;
    QString outputLocation;
    QString serviceControl;
    QStringList addFiles;

    // Sets the address and the host-name form that trace lines use.
    void SetAddress(const QString &address);
    // Turns the target's OS-information file into `ipAddress`.xml in the
    // output location.
    bool WriteOsInfoXml();
};

// TARVO_HOST, TARVO_IPADDR, TARVO_USER and TARVO_PWD: the target and its
// login, in the order every control-script run passes them.
QStringList LoginEntries(const RemoteService &target);

// TARVO_ADDFILES: the target's additional files, as the install and removal
// runs pass them.
QString AddFilesEntry(const RemoteService &target);

// Each value followed by one blank.
QString BlankTerminated(const QStringList &values);

// The address as a host name: unchanged, except that an IPv6 address takes
// the IPv6-literal form of UNC paths (fe80::1 gives fe80--1.ipv6-literal.net).
QString UncHostFor(const QString &address);
