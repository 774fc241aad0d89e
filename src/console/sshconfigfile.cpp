// The console's ssh configuration.
#include "sshconfigfile.h"

#include <QFile>
#include <QSaveFile>

namespace {

const char kHeader[] = "# Written by kestrid-console for its agents: the hosts whose port, key or jump host ssh is told.\n";

// A path as ssh's configuration reads it: quoted, its "%" doubled (ssh
// expands tokens in IdentityFile); quotes and control characters were
// refused with the inventory.
QByteArray quotedPath(const QByteArray &path)
{
    return '"' + QByteArray(path).replace("%", "%%") + '"';
}

} // namespace

QByteArray SshConfigFile::Text(const QList<Target> &hosts, const QString &include)
{
    QByteArray text = kHeader;
    for (const Target &target : hosts) {
        text += "Host " + target.name + "\n  HostName " + target.address + '\n';
        if (!target.port.isEmpty())
            text += "  Port " + target.port + '\n';
        if (!target.identityFile.isEmpty())
            text += "  IdentityFile " + quotedPath(target.identityFile) + '\n';
        if (!target.proxyJump.isEmpty())
            text += "  ProxyJump " + target.proxyJump + '\n';
    }
    if (!include.isEmpty())
        text += "Host *\nInclude " + quotedPath(QFile::encodeName(include)) + '\n';
    return text;
}

bool SshConfigFile::Create(const QString &path, const QString &include, const QList<Target> &hosts)
{
    this->path = path;
    this->include = include;
    this->hosts = hosts;
    return Write();
}

void SshConfigFile::Add(const QList<Target> &targets)
{
    bool added = false;
    for (const Target &target : targets) {
        if (!target.NeedsOwnConfig())
            continue;
        bool known = false;
        for (const Target &host : hosts)
            known = known || host.name == target.name;
        if (!known) {
            hosts << target;
            added = true;
        }
    }
    if (added && !path.isEmpty())
        Write();
}

QByteArray SshConfigFile::KnownPort(const QByteArray &host) const
{
    if (path.isEmpty() || !include.isEmpty())
        return {};
    // ssh takes each option from the first entry whose name is the host's
    // (names are plain, no patterns; compared as ssh does, in lower case).
    QByteArray port;
    bool matched = false;
    for (const Target &target : hosts) {
        if (target.name.toLower() != host.toLower())
            continue;
        if (matched || !target.proxyJump.isEmpty())
            return {};
        matched = true;
        port = target.port;
    }
    return port.isEmpty() ? QByteArray("22") : port;
}

bool SshConfigFile::Write()
{
    QSaveFile file(path);
    if (!file.open(QIODevice::WriteOnly))
        return false;
    file.write(Text(hosts, include));
    return file.commit();
}
