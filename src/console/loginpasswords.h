// The passwords of the users a session logs in as: each user's asked once a
// session (for all the hosts of a command that need it) and kept until the
// session ends, when they are wiped.
#pragma once

#include <QByteArray>
#include <QMap>
#include <QString>

class Interrupts;
class Passwords;
struct ConsoleCommand;

class LoginPasswords
{
public:
    LoginPasswords(Passwords &passwords, Interrupts *interrupts) : passwords(passwords), interrupts(interrupts) {}
    ~LoginPasswords();

    enum class Outcome { Given, Cancelled, Refused };
    // The password of each user of the command's targets that needs one,
    // by user, into `passwordOf`. Cancelled: the user cancelled the prompt;
    // Refused: the password cannot be carried (`problem` says why); in
    // both `passwordOf` is wiped.
    Outcome Ask(const ConsoleCommand &command, QMap<QByteArray, QByteArray> *passwordOf, QString *problem);

private:
    Passwords &passwords;
    Interrupts *interrupts;
    QMap<QByteArray, QByteArray> given;
};
