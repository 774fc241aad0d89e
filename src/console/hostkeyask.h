// --host-keys ask: before a host's first run in the session the console
// looks its key up in the known-hosts files (ssh-keygen -F); for a host it
// does not find there it fetches the key (ssh-keyscan, bounded in time),
// shows its fingerprints (ssh-keygen -l), asks on the terminal and, on
// yes, appends the key to the suite's known-hosts file. The scripts then
// check strictly (KESTRID_STRICT_HOST_KEYS=yes), so a host the operator
// did not accept is never logged in to. Without a terminal it is refused.
#pragma once

#include "inventory.h"
#include "options.h"

#include <QByteArray>
#include <QList>
#include <QSet>
#include <QString>
#include <QStringList>

#include <functional>

class HostKeyAsk
{
public:
    explicit HostKeyAsk(const ConsoleSettings &settings);

    // Empty when every target's key is known (or was accepted now), else
    // why the command cannot go. `note` shows a line to the operator.
    QString Check(const QList<Target> &targets, const std::function<void(const QString &)> &note);
    // The suite's known-hosts file, as the scripts take it.
    QString File() const { return file; }

    // How ssh names the host in a known-hosts file: HOST, or [HOST]:PORT.
    static QByteArray KnownHostsName(const Target &target);
    // The key lines of ssh-keyscan's output that have the known-hosts form
    // for `name`; the rest (comments, anything else) left out.
    static QList<QByteArray> KeyLines(const QByteArray &scanned, const QByteArray &name);

private:
    bool Known(const QByteArray &name) const;
    QString Ask(const Target &target, const std::function<void(const QString &)> &note);

    QString file;
    QStringList readOnly;
    QSet<QByteArray> checked;
};
