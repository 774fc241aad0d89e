// Watches every process of this machine (the test hosts' sshd and shells
// included: they share its /proc) while a test runs, for a secret in a
// command line, or in the environment of a process that should not hold it.
#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QMutex>
#include <QStringList>

#include <atomic>
#include <thread>

// Every file below `dir`, hidden ones included, whose content holds `secret`.
QStringList FilesHolding(const QString &dir, const QByteArray &secret);

class SecretWatch
{
public:
    // Starts sampling at once. A process whose command line holds one of
    // `environmentHolders` may hold the secret in its environment (the
    // agent hands it to the script there); no other may.
    SecretWatch(const QByteArray &secret, const QByteArrayList &environmentHolders);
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
    const QByteArrayList environmentHolders;
    std::atomic<bool> running {true};
    std::atomic<int> roundCount {0};
    QMutex mutex;
    QStringList found;
    std::thread sampler;
};
