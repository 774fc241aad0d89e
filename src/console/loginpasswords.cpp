// The passwords of the users a session logs in as (loginpasswords.h).
#include "loginpasswords.h"

#include "commands.h"
#include "interrupts.h"
#include "passwords.h"

namespace {

const char kPasswordFor[] = "%1@%2";
const char kPasswordForMany[] = "%1 on %2 hosts";

} // namespace

LoginPasswords::~LoginPasswords()
{
    for (QByteArray &password : given)
        password.fill('\0');
}

LoginPasswords::Outcome LoginPasswords::Ask(const ConsoleCommand &command, QMap<QByteArray, QByteArray> *passwordOf,
                                            QString *problem)
{
    for (const Target &target : command.targets) {
        if (PasswordNeedOf(command, target) == PasswordNeed::None || passwordOf->contains(target.user))
            continue;
        // Asked once a session for each user.
        if (given.contains(target.user)) {
            passwordOf->insert(target.user, given.value(target.user));
            continue;
        }
        QList<QByteArray> hosts;
        for (const Target &other : command.targets)
            if (other.user == target.user && PasswordNeedOf(command, other) != PasswordNeed::None)
                hosts << other.ProtocolAddress();
        const QString login = hosts.size() == 1
            ? QString::fromLatin1(kPasswordFor).arg(QString::fromUtf8(target.user), QString::fromUtf8(hosts.first()))
            : QString::fromLatin1(kPasswordForMany).arg(QString::fromUtf8(target.user)).arg(hosts.size());
        std::optional<QByteArray> typed = passwords.For(login.toUtf8(), true);
        interrupts->Discard(); // a Ctrl-C that cancelled the prompt is spent
        *problem = typed ? PasswordProblem(*typed) : QString();
        if (typed && problem->isEmpty()) {
            passwordOf->insert(target.user, *typed);
            given.insert(target.user, *typed);
            typed->fill('\0');
            continue;
        }
        for (QByteArray &password : *passwordOf)
            password.fill('\0');
        if (!typed)
            return Outcome::Cancelled;
        typed->fill('\0');
        return Outcome::Refused;
    }
    return Outcome::Given;
}
