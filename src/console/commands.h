// The console's commands: the friendly forms that build a protocol line for
// the user, the console's own commands, and raw protocol lines, which pass
// through byte for byte. `help` lists them.
#pragma once

#include <QByteArray>
#include <QString>

enum class PasswordNeed {
    None,       // no password field, or the local machine (no login)
    Optional,   // empty means the agent user's own keys
    Required,   // the field sits inside the line, where it cannot be empty
};

struct ConsoleCommand {
    enum class Type { Protocol, Help, Trace, Error };
    Type type = Type::Error;
    QString error;          // Error: what is wrong, with the form's usage
    int traceLines = 0;     // Trace: how many of the last trace lines

    // Protocol: the line is `head`, then (with a password field) a blank,
    // the password, and a blank and `tail` when there is one.
    QByteArray head;
    QByteArray tail;
    bool passwordField = false;
    PasswordNeed password = PasswordNeed::None;
    QByteArray login;       // "user@host", for the prompt
    QByteArray resultName;  // a discovery's result document, "<address>.xml"
    // A raw line that carries a password: it never reaches the history.
    bool carriesPassword = false;
};

ConsoleCommand ParseCommand(const QByteArray &typed);
// The protocol line of a Protocol command (without its line feed).
QByteArray ProtocolLine(const ConsoleCommand &command, const QByteArray &password);
// Why a password cannot go into the command's line; empty when it can.
QString PasswordProblem(const ConsoleCommand &command, const QByteArray &password);
// The line as the console shows it: a password replaced by "***".
QByteArray ShownLine(const QByteArray &line);
QString HelpText();
