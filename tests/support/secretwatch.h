// Watches every process of this machine (the test hosts' sshd and shells
// included: they share its /proc) while a test runs, for a secret in a
// command line, or in the environment of a process that should not hold it.
#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QMap>
#include <QMutex>
#include <QStringList>

#include <atomic>
#include <thread>

// Every file below `dir`, hidden ones included, whose content holds `secret`.
QStringList FilesHolding(const QString &dir, const QByteArray &secret);

class SecretWatch
{
public:
    enum Scope { CommandLinesAndEnvironments, CommandLinesOnly };

    // Starts sampling at once. Only the process `environmentHolder` (the
    // agent, which hands the password to its scripts in their environment)
    // may hold the secret in its environment; any other only until it
    // executes a program again: a script takes the password out of its
    // environment at once by executing itself anew, so a process seen with
    // it and later seen without it is no finding. CommandLinesOnly looks at
    // command lines alone (for a request value the environment carries).
    SecretWatch(const QByteArray &secret, qint64 environmentHolder = -1, Scope scope = CommandLinesAndEnvironments);
    ~SecretWatch();
    SecretWatch(const SecretWatch &) = delete;
    SecretWatch &operator=(const SecretWatch &) = delete;

    // Stops sampling; one line per process found holding the secret.
    QStringList stop();
    // How many rounds over /proc were made (a test checks it sampled at all).
    int rounds() const { return roundCount; }

private:
    void sample();
    void check(const QByteArray &pid);

    const QByteArray secret;
    const QByteArray environmentHolder;
    const Scope scope;
    std::atomic<bool> running {true};
    std::atomic<int> roundCount {0};
    QMutex mutex;
    QStringList found;
    // Processes seen with the secret in their environment, by pid.
    QMap<QByteArray, QString> environmentHits;
    std::thread sampler;
};
