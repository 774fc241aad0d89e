// The YAML form of an inventory, read with yaml-cpp: at the top, groups
// (usually "all"); under a group, "hosts:" (each host's variables, or
// nothing), "vars:" and "children:" (groups of the same shape, nested).
// A group named again under another parent is the same group. Aliases are
// followed, so the walk is bounded by a count of nodes, not by the text.
#include "inventorysource.h"

#include <yaml-cpp/yaml.h>

#include <string>

namespace {

const char kAll[] = "all";
const char kUngrouped[] = "ungrouped";
const char kHostsKey[] = "hosts";
const char kVarsKey[] = "vars";
const char kChildrenKey[] = "children";
const char kNotYaml[] = "%1: not a YAML inventory: %2";
const char kBadShape[] = "%1: %2: %3";
const char kNotMapping[] = "a mapping (KEY: VALUE lines) was expected";
const char kNotScalar[] = "a plain value was expected";
const char kUnknownKey[] = "only hosts, vars and children may be under a group, not %1";
const char kTooDeep[] = "groups nested deeper than %1";
const char kTooMany[] = "more than %1 entries; refused";
constexpr int kMaxDepth = 32;
constexpr int kMaxNodes = 200000;

struct Walk {
    Walk(const QString &path, InventorySource *source) : path(path), source(source) {}

    const QString &path;
    InventorySource *source;
    int nodes = 0;
    QString problem;
    QList<QByteArray> within; // the groups being walked, outermost first

    bool Fail(const QString &at, const QString &why)
    {
        if (problem.isEmpty())
            problem = QString::fromLatin1(kBadShape).arg(path, at, why);
        return false;
    }
    bool Count(const QString &at)
    {
        if (++nodes > kMaxNodes)
            return Fail(at, QString::fromLatin1(kTooMany).arg(kMaxNodes));
        return true;
    }
};

QByteArray textOf(const YAML::Node &node)
{
    return QByteArray::fromStdString(node.as<std::string>());
}

bool variables(Walk &walk, const YAML::Node &node, const QString &at, QList<InventoryVariable> *into)
{
    if (node.IsNull())
        return true;
    if (!node.IsMap())
        return walk.Fail(at, QString::fromLatin1(kNotMapping));
    for (const auto &entry : node) {
        const QByteArray key = textOf(entry.first);
        const QString where = at + QLatin1Char(' ') + QString::fromUtf8(key);
        if (!walk.Count(where))
            return false;
        if (!entry.second.IsScalar() && !entry.second.IsNull())
            return walk.Fail(where, QString::fromLatin1(kNotScalar));
        *into << InventoryVariable{key, entry.second.IsNull() ? QByteArray() : textOf(entry.second),
                                   walk.path + QLatin1String(": ") + where};
    }
    return true;
}

bool group(Walk &walk, const QByteArray &name, const YAML::Node &node, const QString &at, int depth)
{
    walk.source->AddGroup(name);
    if (depth > kMaxDepth)
        return walk.Fail(at, QString::fromLatin1(kTooDeep).arg(kMaxDepth));
    if (node.IsNull())
        return true;
    if (!node.IsMap())
        return walk.Fail(at, QString::fromLatin1(kNotMapping));
    for (const auto &entry : node) {
        const QByteArray key = textOf(entry.first);
        const QString where = at + QLatin1Char(' ') + QString::fromUtf8(key);
        if (!walk.Count(where))
            return false;
        if (key == kHostsKey) {
            if (entry.second.IsNull())
                continue;
            if (!entry.second.IsMap())
                return walk.Fail(where, QString::fromLatin1(kNotMapping));
            for (const auto &host : entry.second) {
                const QByteArray hostName = textOf(host.first);
                const QString hostAt = where + QLatin1Char(' ') + QString::fromUtf8(hostName);
                if (!walk.Count(hostAt))
                    return false;
                // A host right under "all" is in no group of its own: "ungrouped".
                walk.source->AddHost(name == kAll ? QByteArray(kUngrouped) : name, hostName,
                                     walk.path + QLatin1String(": ") + hostAt);
                if (!variables(walk, host.second, hostAt, &walk.source->hostVariables[hostName]))
                    return false;
            }
        } else if (key == kVarsKey) {
            if (!variables(walk, entry.second, where, &walk.source->groupVariables[name]))
                return false;
        } else if (key == kChildrenKey) {
            if (entry.second.IsNull())
                continue;
            if (!entry.second.IsMap())
                return walk.Fail(where, QString::fromLatin1(kNotMapping));
            for (const auto &child : entry.second) {
                const QByteArray childName = textOf(child.first);
                walk.source->AddChild(name, childName);
                // A cycle is refused when the groups are built; here it
                // would only go round.
                if (walk.within.contains(childName))
                    continue;
                walk.within << childName;
                if (!group(walk, childName, child.second, where + QLatin1Char(' ') + QString::fromUtf8(childName),
                           depth + 1))
                    return false;
                walk.within.removeLast();
            }
        } else {
            return walk.Fail(where, QString::fromLatin1(kUnknownKey).arg(QString::fromUtf8(key)));
        }
    }
    return true;
}

} // namespace

QString ReadYamlInventory(const QByteArray &text, const QString &path, InventorySource *source)
{
    try {
        const YAML::Node root = YAML::Load(text.toStdString());
        if (root.IsNull())
            return QString();
        Walk walk(path, source);
        if (!root.IsMap())
            return QString::fromLatin1(kBadShape).arg(path, QStringLiteral("the top"), QString::fromLatin1(kNotMapping));
        for (const auto &entry : root) {
            const QByteArray name = textOf(entry.first);
            walk.within = {name};
            if (!group(walk, name, entry.second, QString::fromUtf8(name), 0))
                return walk.problem;
        }
    } catch (const YAML::Exception &error) {
        return QString::fromLatin1(kNotYaml).arg(path, QString::fromStdString(error.what()));
    }
    return QString();
}
