// The inventory: read in one of its forms, then each host given the
// variables of its groups and its own, checked.
#include "inventory.h"

#include "inventorysource.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QRegularExpression>

#include <algorithm>
#include <cerrno>
#include <cstring>

namespace {

const char kAll[] = "all";
const char kUngrouped[] = "ungrouped";
const char kHostVariable[] = "ansible_host";
const char kUserVariable[] = "ansible_user";
const char kPortVariable[] = "ansible_port";
const char kKeyVariable[] = "ansible_ssh_private_key_file";
const char kSshArgsVariable[] = "ansible_ssh_common_args";
// Secrets the console never takes from an inventory.
const char *const kSecretVariables[] = {"ansible_password", "ansible_ssh_pass", "ansible_ssh_password",
                                        "ansible_become_password", "ansible_become_pass", "ansible_sudo_pass"};
const char kCannotRead[] = "cannot read the inventory %1: %2";
const char kTooBig[] = "the inventory %1 is larger than %2 bytes; refused";
const char kListSource[] = "the host list";
const char kBadPort[] = "%1: ansible_port is not a port number: %2";
const char kBadName[] = "%1: refused host name: %2";
const char kBadUser[] = "%1: refused user name: %2";
const char kBadKeyFile[] = "%1: refused ansible_ssh_private_key_file: %2 (a path without control characters or \")";
const char kBadJump[] = "%1: refused jump host in ansible_ssh_common_args: %2 (-J [USER@]HOST[:PORT] or -o ProxyJump=...)";
const char kSecret[] = "%1: %2 refused unread: a password never comes from an inventory; give it with "
                       "--password-file or --password-fd";
const char kIgnoredVariable[] =
    "%1: ignored the variable %2 (ansible_host, ansible_user, ansible_port, ansible_ssh_private_key_file and a "
    "jump host in ansible_ssh_common_args are read)";
const char kIgnoredSshArgs[] = "%1: ignored %2 of ansible_ssh_common_args (only -J HOST or -o ProxyJump=HOST is read)";
const char kCycle[] = "the inventory %1: the group %2 is its own child (%3); refused";
const char kThisMachine[] = "this machine (%1)";
const char *const kThisMachineNames[] = {"127.0.0.1", "::1", "localhost"};

// One jump as ssh's ProxyJump takes it: [USER@]HOST[:PORT], HOST a name or
// a bracketed IPv6 address; several separated by commas.
bool safeJump(const QByteArray &value)
{
    static const QRegularExpression one(QStringLiteral(
        "^([A-Za-z0-9_.][A-Za-z0-9_.-]*@)?([A-Za-z0-9_][A-Za-z0-9_.-]*|\\[[0-9A-Fa-f:.]+\\])(:[0-9]{1,5})?$"));
    if (value.isEmpty() || value.size() > 1024)
        return false;
    for (const QByteArray &jump : value.split(','))
        if (!one.match(QString::fromUtf8(jump)).hasMatch())
            return false;
    return true;
}

// The jump host of ansible_ssh_common_args, in the forms ssh takes on its
// command line; the other words are ignored (noted). False: a jump given
// in a refused form.
bool jumpOf(const QByteArray &args, QByteArray *jump, QList<QByteArray> *others)
{
    const QList<QByteArray> words = args.simplified().split(' ');
    for (qsizetype i = 0; i < words.size(); ++i) {
        const QByteArray &word = words.at(i);
        QByteArray value;
        bool isJump = true;
        if (word == "-J" && i + 1 < words.size())
            value = words.at(++i);
        else if (word.startsWith("-J") && word.size() > 2)
            value = word.mid(2);
        else if (word == "-o" && i + 1 < words.size() && words.at(i + 1).toLower().startsWith("proxyjump="))
            value = words.at(++i).mid(qstrlen("proxyjump="));
        else if (word.toLower().startsWith("-oproxyjump="))
            value = word.mid(qstrlen("-oproxyjump="));
        else
            isJump = false;
        if (!isJump) {
            if (!word.isEmpty())
                *others << word;
            continue;
        }
        if (!safeJump(value))
            return false;
        *jump = value;
    }
    return true;
}

// What a path given in an ssh configuration can hold: ssh expands "%" and
// "~" itself, so "%" is doubled; a quote or a control character is refused.
bool safePath(const QByteArray &path)
{
    if (path.isEmpty() || path.size() > 4096)
        return false;
    for (const char byte : path)
        if (uchar(byte) < 0x20 || byte == 0x7f || byte == '"')
            return false;
    return true;
}

// Groups a group is inside, nearest first; the depth orders their variables.
int depthOf(const QByteArray &group, const QMap<QByteArray, QList<QByteArray>> &parents, int guard = 0)
{
    int depth = 0;
    if (guard > 64)
        return depth;
    for (const QByteArray &parent : parents.value(group))
        depth = qMax(depth, 1 + depthOf(parent, parents, guard + 1));
    return depth;
}

// A cycle among the groups: the path of names that closes it, else empty.
QList<QByteArray> cycleFrom(const QByteArray &group, const QMap<QByteArray, QList<QByteArray>> &children,
                            QList<QByteArray> *path, QSet<QByteArray> *done)
{
    if (path->contains(group))
        return *path << group;
    if (done->contains(group))
        return {};
    *path << group;
    for (const QByteArray &child : children.value(group)) {
        const QList<QByteArray> cycle = cycleFrom(child, children, path, done);
        if (!cycle.isEmpty())
            return cycle;
    }
    path->removeLast();
    done->insert(group);
    return {};
}

} // namespace

void InventorySource::AddGroup(const QByteArray &group)
{
    if (!groupOrder.contains(group))
        groupOrder << group;
}

void InventorySource::AddHost(const QByteArray &group, const QByteArray &host, const QString &where)
{
    if (!hostOrder.contains(host)) {
        hostOrder << host;
        hostWhere.insert(host, where);
    }
    AddGroup(group);
    QList<QByteArray> &list = members[group];
    if (!list.contains(host))
        list << host;
}

void InventorySource::AddChild(const QByteArray &parent, const QByteArray &child)
{
    AddGroup(parent);
    AddGroup(child);
    QList<QByteArray> &list = children[parent];
    if (!list.contains(child))
        list << child;
}

bool LooksLikeYaml(const QString &path, const QByteArray &text)
{
    const QString suffix = QFileInfo(path).suffix().toLower();
    if (suffix == QLatin1String("yml") || suffix == QLatin1String("yaml"))
        return true;
    if (suffix == QLatin1String("ini"))
        return false;
    for (const QByteArray &raw : text.split('\n')) {
        const QByteArray line = raw.trimmed();
        if (line.isEmpty() || line.startsWith('#') || line.startsWith(';'))
            continue;
        return line == "---" || (line.endsWith(':') && !line.startsWith('['));
    }
    return false;
}

QByteArray Target::Login() const
{
    if (IsThisMachine())
        return QString::fromLatin1(kThisMachine).arg(QString::fromUtf8(ProtocolAddress())).toUtf8();
    const QByteArray port = this->port.isEmpty() ? QByteArray("22") : this->port;
    if (aliased)
        return user + '@' + (address.contains(':') ? '[' + address + ']' : address) + ':' + port;
    return user + '@' + ProtocolAddress() + ':' + port;
}

bool Target::IsThisMachine() const
{
    return IsThisMachineName(ProtocolAddress());
}

bool Target::NeedsOwnConfig() const
{
    return !port.isEmpty() || !identityFile.isEmpty() || !proxyJump.isEmpty();
}

// ASCII only, as the scripts check them (transport_check_name), and never
// beginning with "-", which ssh or a remote shell could take for an option.
bool IsSafeHostName(const QByteArray &name)
{
    static const QRegularExpression allowed(QStringLiteral("^[A-Za-z0-9_.:%][A-Za-z0-9_.:%-]*$"));
    return allowed.match(QString::fromUtf8(name)).hasMatch();
}

bool IsSafeUserName(const QByteArray &name)
{
    static const QRegularExpression allowed(QStringLiteral("^[A-Za-z0-9_.@][A-Za-z0-9_.@-]*$"));
    return allowed.match(QString::fromUtf8(name)).hasMatch();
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
    return NeedsOwnConfig() ? name : address;
}

QString Inventory::Load(const QString &source, QStringList *notes)
{
    InventorySource read;
    QFile file(source);
    if (source.contains(QLatin1Char(',')) && !file.exists()) {
        for (const QString &host : source.split(QLatin1Char(','), Qt::SkipEmptyParts))
            read.AddHost(kUngrouped, host.trimmed().toUtf8(), QString::fromLatin1(kListSource));
        return Build(read, QString::fromLatin1(kListSource), notes);
    }
    if (!file.open(QIODevice::ReadOnly))
        return QString::fromLatin1(kCannotRead).arg(source, QString::fromLocal8Bit(strerror(errno)));
    const QByteArray text = file.read(kInventoryMaxBytes + 1);
    if (text.size() > kInventoryMaxBytes)
        return QString::fromLatin1(kTooBig).arg(source).arg(kInventoryMaxBytes);
    const QString problem = LooksLikeYaml(source, text) ? ReadYamlInventory(text, source, &read)
                                                        : ReadIniInventory(text, source, &read);
    if (!problem.isEmpty())
        return problem;
    return Build(read, source, notes);
}

// Each host's variables: "all"'s first, then its groups' from the outermost
// in, then its own; the last one given wins.
QString Inventory::Build(const InventorySource &source, const QString &where, QStringList *notes)
{
    for (const QByteArray &group : source.groupOrder) {
        QList<QByteArray> path;
        QSet<QByteArray> done;
        const QList<QByteArray> cycle = cycleFrom(group, source.children, &path, &done);
        if (!cycle.isEmpty()) {
            QStringList names;
            for (const QByteArray &name : cycle)
                names << QString::fromUtf8(name);
            return QString::fromLatin1(kCycle).arg(where, QString::fromUtf8(cycle.last()),
                                                   names.join(QLatin1String(" > ")));
        }
    }
    QMap<QByteArray, QList<QByteArray>> parents;
    for (auto it = source.children.cbegin(); it != source.children.cend(); ++it)
        for (const QByteArray &child : it.value())
            parents[child] << it.key();
    groups = source.members;
    children = source.children;
    for (const QByteArray &group : source.groupOrder)
        groups[group]; // an empty group is still a name
    for (const QByteArray &name : source.hostOrder) {
        const QString at = source.hostWhere.value(name);
        if (!IsSafeHostName(name))
            return QString::fromLatin1(kBadName).arg(at, QString::fromUtf8(name));
        // The groups that hold the host, through their children too.
        QList<QByteArray> holding;
        for (const QByteArray &group : source.groupOrder) {
            QList<QByteArray> everyone;
            Collect(group, &everyone);
            if (everyone.contains(name))
                holding << group;
        }
        std::stable_sort(holding.begin(), holding.end(), [&parents](const QByteArray &a, const QByteArray &b) {
            return depthOf(a, parents) < depthOf(b, parents);
        });
        QList<InventoryVariable> variables = source.groupVariables.value(kAll);
        for (const QByteArray &group : holding)
            if (group != kAll)
                variables += source.groupVariables.value(group);
        variables += source.hostVariables.value(name);
        Target target;
        target.name = name;
        target.address = name;
        for (const InventoryVariable &variable : variables) {
            for (const char *secret : kSecretVariables)
                if (variable.key == secret)
                    return QString::fromLatin1(kSecret).arg(variable.where, QString::fromUtf8(variable.key));
        }
        for (const InventoryVariable &variable : variables) {
            const QString value = QString::fromUtf8(variable.value);
            if (variable.key == kHostVariable) {
                if (!IsSafeHostName(variable.value))
                    return QString::fromLatin1(kBadName).arg(variable.where, value);
                target.address = variable.value;
            } else if (variable.key == kUserVariable) {
                if (!IsSafeUserName(variable.value))
                    return QString::fromLatin1(kBadUser).arg(variable.where, value);
                target.user = variable.value;
            } else if (variable.key == kPortVariable) {
                bool ok = false;
                const uint port = variable.value.toUInt(&ok);
                if (!ok || port == 0 || port > 65535 || variable.value.startsWith('+'))
                    return QString::fromLatin1(kBadPort).arg(variable.where, value);
                target.port = port == 22 ? QByteArray() : QByteArray::number(port);
            } else if (variable.key == kKeyVariable) {
                if (!safePath(variable.value))
                    return QString::fromLatin1(kBadKeyFile).arg(variable.where, value);
                // Relative to where the operator is, as the tool takes it.
                target.identityFile = variable.value.startsWith('~')
                    ? variable.value
                    : QFile::encodeName(QDir().absoluteFilePath(QFile::decodeName(variable.value)));
            } else if (variable.key == kSshArgsVariable) {
                QList<QByteArray> others;
                QByteArray jump;
                if (!jumpOf(variable.value, &jump, &others))
                    return QString::fromLatin1(kBadJump).arg(variable.where, value);
                target.proxyJump = jump;
                if (!others.isEmpty())
                    *notes << QString::fromLatin1(kIgnoredSshArgs).arg(variable.where, QString::fromUtf8(others.join(' ')));
            } else {
                *notes << QString::fromLatin1(kIgnoredVariable).arg(variable.where, QString::fromUtf8(variable.key));
            }
        }
        hosts.insert(name, target);
        order << name;
    }
    notes->removeDuplicates();
    return QString();
}

void Inventory::Collect(const QByteArray &group, QList<QByteArray> *names) const
{
    for (const QByteArray &name : groups.value(group))
        if (!names->contains(name))
            *names << name;
    for (const QByteArray &child : children.value(group))
        Collect(child, names);
}

bool Inventory::Knows(const QByteArray &word) const
{
    return (word == kAll && !hosts.isEmpty()) || groups.contains(word) || hosts.contains(word);
}

QList<Target> Inventory::Resolve(const QByteArray &word) const
{
    QList<QByteArray> names;
    if (word == kAll)
        names = order;
    else if (groups.contains(word) || children.contains(word))
        Collect(word, &names);
    else if (hosts.contains(word))
        names << word;
    QList<Target> targets;
    for (const QByteArray &name : names)
        targets << hosts.value(name);
    return targets;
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

QList<Target> Inventory::ConfiguredHosts() const
{
    QList<Target> configured;
    for (const QByteArray &name : order)
        if (hosts.value(name).NeedsOwnConfig())
            configured << hosts.value(name);
    return configured;
}
