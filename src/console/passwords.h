// Where the passwords of the friendly forms come from: a prompt without
// echo on a terminal, else a file descriptor (--password-fd) or an
// owner-only file (--password-file), else nothing (an empty password: the
// agent user's own keys). Never the command line; the password is kept in
// memory only, and wiped when the console ends.
#pragma once

#include <QByteArray>
#include <QString>

#include <optional>

class Passwords
{
public:
    // No source given: the terminal on standard input, if there is one.
    // `option` names the options in messages ("password": --password-file
    // and --password-fd); `blanksAllowed`: a password that no protocol
    // line carries (sudo's) may hold blanks.
    explicit Passwords(const char *option = "password", bool blanksAllowed = false);
    ~Passwords();
    Passwords(const Passwords &) = delete;
    Passwords &operator=(const Passwords &) = delete;

    // Both read the password at once, before the agent starts (the
    // descriptor is then closed). Refusals (a closed descriptor; a file
    // that others may read; a password with a blank) are returned as a
    // message; the console then ends with its usage status.
    QString UseDescriptor(int fd);
    QString UseFile(const QString &path);

    // The password for `login`; nothing when the user cancelled the prompt.
    std::optional<QByteArray> For(const QByteArray &login, bool mayBeEmpty);

private:
    std::optional<QByteArray> Prompt(const QByteArray &login, bool mayBeEmpty);
    QByteArray ReadLine(int fd);
    QString BlankProblem(const QString &source);

    QString Option(const char *kind) const;

    QString option;
    bool blanksAllowed = false;
    enum class Source { None, Terminal, Descriptor, File };
    Source source = Source::None;
    // A descriptor or file gives one password, read once, for every form.
    std::optional<QByteArray> given;
};
