// The console's commands: the friendly forms that build protocol lines for
// the user (for one target or many), the console's own commands, and raw
// protocol lines: those that begin with "i " or "d ", and `raw LINE`,
// which pass through byte for byte. `help` lists them.
#pragma once

#include "inventory.h"

#include <QByteArray>
#include <QList>
#include <QString>
#include <QStringList>

enum class PasswordNeed {
    None,       // no password field, or the local machine (no login)
    Optional,   // empty means the agent user's own keys
};

struct ConsoleCommand {
    enum class Type { Protocol, Help, Trace, Quit, Error };
    Type type = Type::Error;
    QString error;          // Error: what is wrong, with the form's usage
    int traceLines = 0;     // Trace: how many of the last trace lines
    QString helpTopic;      // Help: a command's name, or empty for all

    // Protocol without targets: `head` is the line. With targets: one line
    // per target, `head` (the command word), the target's name, address
    // and user, the password, then `tail` when there is one.
    QByteArray head;
    QByteArray tail;
    QList<Target> targets;
    QByteArray step;        // the runs' step, for status records
    bool confirmed = false; // remove --yes
    // The friendly remove: one run per host, each in an agent of its own.
    // With `service` (remove SERVICE TARGETS) on the targets named; without
    // it on the hosts this session installed on (`targets` filled in by the
    // session). `head` is the removal request without a reboot; the reboot
    // is asked for afterwards, of the hosts whose removal succeeded.
    bool eachHost = false;
    QByteArray service;
    bool reboot = false;
    QByteArray rebootSeconds;   // as given: whole seconds
    QByteArray rebootMessage;
    bool carriesFiles = false; // an install with --files
    // A raw line that carries a password: it never reaches the history.
    bool carriesPassword = false;
};

ConsoleCommand ParseCommand(const QByteArray &typed, const Inventory &inventory);
// Whether the target's line needs a password (the local machine's
// discovery needs no login).
PasswordNeed PasswordNeedOf(const ConsoleCommand &command, const Target &target);
// The protocol line of a Protocol command for one of its targets (none:
// the command's one line), without its line feed.
QByteArray ProtocolLine(const ConsoleCommand &command, const Target *target, const QByteArray &password);
// The answer to the agent's question for the target: the target, its
// login and the service to remove.
QByteArray DescriptionLine(const Target &target, const QByteArray &password, const QByteArray &exe,
                           const QByteArray &service);
// The removal request that also reboots, as the friendly remove sends it
// once the removal succeeded.
QByteArray RebootLine(const ConsoleCommand &command);
// The discovery line of one target (the boot id's check after a reboot).
QByteArray DiscoveryLine(const Target &target, const QByteArray &password);
// The delay the agent gives the target's shutdown for `seconds`: "now",
// or whole minutes rounded up ("in 1 min").
QString RebootDelayText(const QByteArray &seconds);
// Why a password cannot go into a line; empty when it can.
QString PasswordProblem(const QByteArray &password);
// The line as the console shows it (a protocol line, or a typed one, `raw
// LINE` too): a password replaced by "***".
QByteArray ShownLine(const QByteArray &line);
QString HelpText(const QString &topic);
// The words Tab completes first.
QStringList CommandNames();
