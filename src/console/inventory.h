// The hosts an operator names by group: an inventory of the configuration
// tool operators already use, in its INI form (inventoryini.cpp) or its
// YAML form (inventoryyaml.cpp), or a list of hosts given in place of a
// file ("web1,web2,"). Groups nest ("[group:children]", "children:"; a
// cycle is refused) and carry variables ("[group:vars]", "vars:") that
// their hosts take, a host's own winning over a child group's, a child's
// over its parent's. Read: ansible_host, ansible_user, ansible_port,
// ansible_ssh_private_key_file (the host's IdentityFile) and a jump host
// in ansible_ssh_common_args (-J HOST or -o ProxyJump=HOST); a password
// variable is refused unread, other variables are ignored with a note.
// Hosts of no group are in "ungrouped"; "all" holds every host.
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

struct InventorySource;

// One target of a command: what the protocol line names and how it is shown.
struct Target {
    QByteArray name;     // the inventory's name, or the host as typed
    QByteArray address;  // the host the scripts reach (the protocol's address)
    QByteArray user;
    QByteArray port;     // empty: ssh's own choice (22)
    QByteArray identityFile; // absolute; empty: ssh's own choice
    QByteArray proxyJump;    // [USER@]HOST[:PORT], comma-separated; empty: none
    bool aliased = false;    // a host outside the inventory with a port: `name` is its alias

    // How the target is shown: "user@host:port" as the status records name
    // it, or "this machine (host)" for the local machine.
    QByteArray Login() const;
    // Whether the scripts take it for this machine and run on it with no
    // login: they are given 127.0.0.1, ::1 or localhost. An inventory host
    // with ssh settings of its own is named by its inventory name, so it
    // is reached over SSH.
    bool IsThisMachine() const;
    // Whether ssh needs an entry of the console's configuration for it (a
    // port, a key, a jump host).
    bool NeedsOwnConfig() const;
    // The host for ssh: the address, or the name when its settings have to
    // be given through the console's ssh configuration.
    QByteArray ProtocolAddress() const;
};

// Whether the scripts take `host` for this machine, in any letter case
// (remote/transport.sh, TRANSPORT_LOCAL_NAMES).
bool IsThisMachineName(const QByteArray &host);
// The host and user names the scripts take: letters, digits and . _ : % -
// (a host), letters, digits and . _ @ - (a user), not beginning with "-".
// A name is checked before it becomes a word of ssh's or part of a path.
bool IsSafeHostName(const QByteArray &name);
bool IsSafeUserName(const QByteArray &name);

class Inventory
{
public:
    // `source`: a file, or hosts separated by commas (a comma in it and
    // no file of that name). Empty on success, else why it cannot be used;
    // `notes` gets what was ignored.
    QString Load(const QString &source, QStringList *notes);

    // The hosts of a group (its children's included), every host for
    // "all", or the one host of that name; empty when the word names
    // neither or an empty group.
    QList<Target> Resolve(const QByteArray &word) const;
    // Whether the word is a host or group name ("all" included).
    bool Knows(const QByteArray &word) const;
    bool IsEmpty() const { return hosts.isEmpty() && groups.isEmpty(); }
    // Host and group names, for completion and suggestions.
    QStringList Names() const;
    // The pattern every command's targets are narrowed to (--limit).
    void SetLimit(const QByteArray &pattern) { limit = pattern; }
    QByteArray Limit() const { return limit; }

    // The hosts that need an entry of the console's ssh configuration.
    QList<Target> ConfiguredHosts() const;

private:
    QString Build(const InventorySource &source, const QString &where, QStringList *notes);
    void Collect(const QByteArray &group, QList<QByteArray> *names) const;

    QMap<QByteArray, Target> hosts;
    QMap<QByteArray, QList<QByteArray>> groups;   // direct members, in file order
    QMap<QByteArray, QList<QByteArray>> children; // child groups
    QList<QByteArray> order;
    QByteArray limit;
};
