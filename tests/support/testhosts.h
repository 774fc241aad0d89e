// Real OpenSSH test hosts for the tests of the remote scripts: a thin
// wrapper over tests/hosts/testhosts.sh. The hosts live in a scratch
// directory of their own from construction to destruction; they also end by
// themselves when this process dies, however it dies. Indexes are 0-based.
#pragma once

#include <QByteArray>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

class TestHosts
{
public:
    explicit TestHosts(int count);
    ~TestHosts();
    TestHosts(const TestHosts &) = delete;
    TestHosts &operator=(const TestHosts &) = delete;

    // False when the hosts did not start; errorText() says why (no root,
    // no sshd, no free address, ...).
    bool isRunning() const { return !addresses.isEmpty(); }
    QString errorText() const { return error; }

    int count() const { return int(addresses.size()); }
    QString address(int i) const { return addresses.value(i); }
    QString loginUser() const { return user("LOGIN_USER"); }
    QString loginPassword() const { return user("LOGIN_PASSWORD"); }
    QString plainUser() const { return user("PLAIN_USER"); }
    QString plainPassword() const { return user("PLAIN_PASSWORD"); }
    // The scratch directory; host i's own is hostDir(i), the same path
    // inside and outside its namespace.
    QString dir() const { return scratch.path(); }
    QString hostDir(int i) const;

    // A new host key for host i (sshd restarted with it).
    bool rekey(int i);
    // Host i stops answering: its sshd and sessions end.
    bool halt(int i);
    // Host i's sshd restarts with its key: every connection to it ends.
    bool restart(int i);
    // The login user of host i gets the fixture's file `shell`
    // (tests/hosts/) as its login shell.
    bool setLoginShell(int i, const QString &shell);
    // Runs `command` as root inside host i's namespace; its standard output.
    QByteArray run(int i, const QStringList &command, int *exitCode = nullptr);
    // Runs the shell command `script` as root inside host i's namespace.
    QByteArray shell(int i, const QString &script, int *exitCode = nullptr)
    {
        return run(i, {QStringLiteral("sh"), QStringLiteral("-c"), script}, exitCode);
    }
    // How many logins host i's sshd has accepted since it started.
    int logins(int i) const;

private:
    QByteArray fixture(const QStringList &arguments, int *exitCode = nullptr, QByteArray *errors = nullptr);
    QString user(const char *key) const;

    QTemporaryDir scratch;
    QStringList addresses;
    QString error;
};
