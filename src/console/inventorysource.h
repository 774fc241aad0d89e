// An inventory as its file says it, before variables are given to hosts:
// what the INI and YAML readers fill in, and Inventory builds from. Each
// variable keeps where it was written, for the messages.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

struct InventoryVariable {
    QByteArray key;
    QByteArray value;
    QString where;      // "FILE:LINE" or "FILE: KEY PATH"
};

struct InventorySource {
    QList<QByteArray> hostOrder;                             // first mention first
    QMap<QByteArray, QList<InventoryVariable>> hostVariables;
    QMap<QByteArray, QString> hostWhere;
    QList<QByteArray> groupOrder;
    QMap<QByteArray, QList<QByteArray>> members;             // direct hosts
    QMap<QByteArray, QList<QByteArray>> children;            // child groups
    QMap<QByteArray, QList<InventoryVariable>> groupVariables;

    void AddHost(const QByteArray &group, const QByteArray &host, const QString &where);
    void AddGroup(const QByteArray &group);
    void AddChild(const QByteArray &parent, const QByteArray &child);
};

// The largest inventory file read; a bigger one is refused.
constexpr qint64 kInventoryMaxBytes = 4 * 1024 * 1024;

// Each gives an empty string on success, else why the text is no inventory.
QString ReadIniInventory(const QByteArray &text, const QString &path, InventorySource *source);
QString ReadYamlInventory(const QByteArray &text, const QString &path, InventorySource *source);
// Whether the file is in the YAML form: by its name, else by its first
// meaningful line (a "KEY:" mapping, "---", not an INI "[group]").
bool LooksLikeYaml(const QString &path, const QByteArray &text);
