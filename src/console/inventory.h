// The hosts an operator names by group: an inventory file in the INI form
// that configuration tools use. "[group]" headers, one host a line (its
// name, then KEY=VALUE variables); ansible_host, ansible_user and
// ansible_port are read, other variables are ignored with a note, and so
// are "[group:vars]" and "[group:children]" sections. Hosts above the first
// header are in "ungrouped"; "all" holds every host. Comments begin with
// "#" or ";".
#pragma once

#include <QByteArray>
#include <QList>
#include <QMap>
#include <QString>
#include <QStringList>

// One target of a command: what the protocol line names and how it is shown.
struct Target {
    QByteArray name;     // the inventory's name, or the host as typed
    QByteArray address;  // the host the scripts reach (the protocol's address)
    QByteArray user;
    QByteArray port;     // empty: ssh's own choice (22)

    // How the target is shown: "user@host:port" as the status records name
    // it, or "this machine (host)" for the local machine.
    QByteArray Login() const;
    // Whether the scripts take it for this machine and run on it with no
    // login: they are given 127.0.0.1, ::1 or localhost. An inventory host
    // with a port of its own is named by its inventory name, so it is
    // reached over SSH.
    bool IsThisMachine() const;
    // The host for ssh: the address, or the name when a port has to be
    // given through the console's ssh configuration.
    QByteArray ProtocolAddress() const;
};

// Whether the scripts take `host` for this machine, in any letter case
// (remote/transport.sh, TRANSPORT_LOCAL_NAMES).
bool IsThisMachineName(const QByteArray &host);

class Inventory
{
public:
    // Empty on success, else why the file cannot be used; `notes` gets
    // what was ignored.
    QString Load(const QString &path, QStringList *notes);

    // The hosts of a group or the one host of that name; empty when the
    // word names neither.
    QList<Target> Resolve(const QByteArray &word) const;
    // Host and group names, for completion.
    QStringList Names() const;
    // The ssh configuration that gives the hosts with a port their address
    // and port, then includes `include` (empty: none).
    QByteArray SshConfig(const QString &include) const;
    bool NeedsSshConfig() const;

private:
    QMap<QByteArray, Target> hosts;
    QMap<QByteArray, QList<QByteArray>> groups;  // in file order
    QList<QByteArray> order;
};
