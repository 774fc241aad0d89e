// The ssh configuration the console gives its agents (KESTRID_SSH_CONFIG):
// one "Host" entry for each target whose port, key (IdentityFile) or jump
// host (ProxyJump) ssh must be told, then the configuration the scripts
// would have read otherwise. A host outside the inventory with a port
// gets its entry when a command first names it: the file is replaced
// whole, by a rename, before the command's lines go out.
#pragma once

#include "inventory.h"

#include <QByteArray>
#include <QList>
#include <QString>

class SshConfigFile
{
public:
    // Writes the file `path` with the inventory's hosts; `include`: the
    // configuration read after them (empty: none). False when it cannot
    // be written.
    bool Create(const QString &path, const QString &include, const QList<Target> &hosts);
    // Adds the targets that need an entry and have none yet.
    void Add(const QList<Target> &targets);
    QString Path() const { return path; }
    // The port ssh takes for HOST from this file alone (its own entry's,
    // else 22), when the file is all that ssh reads (no Include) and no
    // jump host applies; else empty, for the scripts to ask ssh.
    QByteArray KnownPort(const QByteArray &host) const;

    // The text of the file, for the hosts given.
    static QByteArray Text(const QList<Target> &hosts, const QString &include);

private:
    bool Write();

    QString path;
    QString include;
    QList<Target> hosts;
};
