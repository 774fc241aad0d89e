// The inventory file.
#include "inventory.h"

#include <QFile>
#include <QRegularExpression>

#include <cerrno>
#include <cstring>

namespace {

const char kAll[] = "all";
const char kUngrouped[] = "ungrouped";
const char kHostVariable[] = "ansible_host";
const char kUserVariable[] = "ansible_user";
const char kPortVariable[] = "ansible_port";
const char kCannotRead[] = "cannot read the inventory %1: %2";
const char kBadLine[] = "%1:%2: not a host line: %3";
const char kBadPort[] = "%1:%2: ansible_port is not a port number: %3";
const char kBadName[] = "%1:%2: refused host name: %3";
const char kIgnoredVariable[] = "%1:%2: ignored the variable %3 (only ansible_host, ansible_user and ansible_port are read)";
const char kIgnoredSection[] = "%1:%2: ignored the section [%3]";
const char kThisMachine[] = "this machine (%1)";
const char *const kThisMachineNames[] = {"127.0.0.1", "::1", "localhost"};

// Names a remote shell or ssh could take for an option or several words.
bool safeName(const QByteArray &name)
{
    static const QRegularExpression allowed(QStringLiteral("^[A-Za-z0-9_.:%][A-Za-z0-9_.:%-]*$"));
    return allowed.match(QString::fromUtf8(name)).hasMatch();
}

} // namespace

QByteArray Target::Login() const
{
    if (IsThisMachine())
        return QString::fromLatin1(kThisMachine).arg(QString::fromUtf8(ProtocolAddress())).toUtf8();
    return user + '@' + ProtocolAddress() + ':' + (port.isEmpty() ? QByteArray("22") : port);
}

bool Target::IsThisMachine() const
{
    return IsThisMachineName(ProtocolAddress());
}

bool IsThisMachineName(const QByteArray &host)
{
    const QByteArray lower = host.toLower();
    for (const char *name : kThisMachineNames)
        if (lower == name)
            return true;
    return false;
}

QByteArray Target::ProtocolAddress() const
{
    return port.isEmpty() ? address : name;
}

QString Inventory::Load(const QString &path, QStringList *notes)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return QString::fromLatin1(kCannotRead).arg(path, QString::fromLocal8Bit(strerror(errno)));
    QByteArray group = kUngrouped;
    bool skipping = false;
    int number = 0;
    while (!file.atEnd()) {
        const QByteArray line = file.readLine().trimmed();
        ++number;
        if (line.isEmpty() || line.startsWith('#') || line.startsWith(';'))
            continue;
        if (line.startsWith('[') && line.endsWith(']')) {
            group = line.mid(1, line.size() - 2).trimmed();
            skipping = group.contains(':');
            if (skipping)
                *notes << QString::fromLatin1(kIgnoredSection).arg(path).arg(number).arg(QString::fromUtf8(group));
            continue;
        }
        if (skipping)
            continue;
        const QList<QByteArray> words = line.simplified().split(' ');
        // A host named again (in another group) keeps its variables; the
        // ones given here are added.
        const QByteArray name = words.first();
        if (!safeName(name))
            return QString::fromLatin1(kBadName).arg(path).arg(number).arg(QString::fromUtf8(name));
        Target target = hosts.value(name);
        target.name = name;
        if (target.address.isEmpty())
            target.address = name;
        for (const QByteArray &word : words.mid(1)) {
            const qsizetype equals = word.indexOf('=');
            if (equals <= 0)
                return QString::fromLatin1(kBadLine).arg(path).arg(number).arg(QString::fromUtf8(line));
            const QByteArray key = word.left(equals);
            const QByteArray value = word.mid(equals + 1);
            if (key == kHostVariable) {
                if (!safeName(value))
                    return QString::fromLatin1(kBadName).arg(path).arg(number).arg(QString::fromUtf8(value));
                target.address = value;
            } else if (key == kUserVariable) {
                if (!safeName(value))
                    return QString::fromLatin1(kBadName).arg(path).arg(number).arg(QString::fromUtf8(value));
                target.user = value;
            } else if (key == kPortVariable) {
                bool ok = false;
                const uint port = value.toUInt(&ok);
                if (!ok || port == 0 || port > 65535)
                    return QString::fromLatin1(kBadPort).arg(path).arg(number).arg(QString::fromUtf8(value));
                target.port = port == 22 ? QByteArray() : QByteArray::number(port);
            } else {
                *notes << QString::fromLatin1(kIgnoredVariable).arg(path).arg(number).arg(QString::fromUtf8(key));
            }
        }
        if (!hosts.contains(target.name))
            order << target.name;
        hosts.insert(target.name, target);
        QList<QByteArray> &members = groups[group];
        if (!members.contains(target.name))
            members << target.name;
    }
    return QString();
}

QList<Target> Inventory::Resolve(const QByteArray &word) const
{
    if (word == kAll && !groups.contains(kAll)) {
        QList<Target> every;
        for (const QByteArray &name : order)
            every << hosts.value(name);
        return every;
    }
    if (groups.contains(word)) {
        QList<Target> members;
        for (const QByteArray &name : groups.value(word))
            members << hosts.value(name);
        return members;
    }
    if (hosts.contains(word))
        return {hosts.value(word)};
    return {};
}

QStringList Inventory::Names() const
{
    QStringList names;
    for (auto group = groups.cbegin(); group != groups.cend(); ++group)
        names << QString::fromUtf8(group.key());
    if (!hosts.isEmpty())
        names << QString::fromLatin1(kAll);
    for (const QByteArray &name : order)
        names << QString::fromUtf8(name);
    names.removeDuplicates();
    return names;
}

bool Inventory::NeedsSshConfig() const
{
    for (const Target &target : hosts)
        if (!target.port.isEmpty())
            return true;
    return false;
}

QByteArray Inventory::SshConfig(const QString &include) const
{
    QByteArray text = "# Written by kestrid-console for its agent: the inventory's hosts with a port.\n";
    for (const QByteArray &name : order) {
        const Target &target = hosts[name];
        if (target.port.isEmpty())
            continue;
        text += "Host " + target.name + "\n  HostName " + target.address + "\n  Port " + target.port + '\n';
    }
    if (!include.isEmpty())
        text += "Host *\nInclude " + include.toUtf8() + '\n';
    return text;
}
