// Real OpenSSH test hosts: a thin wrapper over tests/hosts/testhosts.sh.
#include "testhosts.h"

#include <QCoreApplication>
#include <QFile>
#include <QProcess>

namespace {
// Starting 20 hosts takes a few seconds; a stuck fixture must not hang a test.
constexpr int fixtureTimeoutMs = 120000;
}

TestHosts::TestHosts(int count)
{
    int exitCode = -1;
    QByteArray errors;
    const QByteArray output = fixture({QStringLiteral("start"), dir(), QString::number(count)}, &exitCode, &errors);
    if (exitCode != 0) {
        error = QStringLiteral("test hosts did not start (status %1): %2")
                    .arg(exitCode)
                    .arg(QString::fromUtf8(errors.trimmed()));
        return;
    }
    for (const QByteArray &line : output.split('\n')) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() == 2)
            addresses << QString::fromUtf8(fields.at(1));
    }
    if (addresses.size() != count) {
        error = QStringLiteral("test hosts: expected %1 addresses, got: %2").arg(count).arg(QString::fromUtf8(output));
        addresses.clear();
    }
}

TestHosts::~TestHosts()
{
    QByteArray errors;
    int exitCode = -1;
    fixture({QStringLiteral("stop"), dir()}, &exitCode, &errors);
    // The fixture's guard found this machine changed: say so loudly.
    if (exitCode != 0)
        qWarning("%s", errors.constData());
}

QString TestHosts::hostDir(int i) const
{
    return scratch.filePath(QStringLiteral("host%1").arg(i + 1));
}

bool TestHosts::rekey(int i)
{
    int exitCode = -1;
    fixture({QStringLiteral("rekey"), dir(), QString::number(i + 1)}, &exitCode);
    return exitCode == 0;
}

bool TestHosts::halt(int i)
{
    int exitCode = -1;
    fixture({QStringLiteral("halt"), dir(), QString::number(i + 1)}, &exitCode);
    return exitCode == 0;
}

bool TestHosts::restart(int i)
{
    int exitCode = -1;
    fixture({QStringLiteral("restart"), dir(), QString::number(i + 1)}, &exitCode);
    return exitCode == 0;
}

bool TestHosts::setLoginShell(int i, const QString &shell)
{
    int exitCode = -1;
    fixture({QStringLiteral("shell"), dir(), QString::number(i + 1), shell}, &exitCode);
    return exitCode == 0;
}

int TestHosts::logins(int i) const
{
    QFile log(hostDir(i) + QStringLiteral("/sshd.log"));
    return log.open(QIODevice::ReadOnly) ? int(log.readAll().count("Accepted ")) : 0;
}

QByteArray TestHosts::run(int i, const QStringList &command, int *exitCode)
{
    return fixture(QStringList{QStringLiteral("run"), dir(), QString::number(i + 1)} + command, exitCode);
}

QByteArray TestHosts::fixture(const QStringList &arguments, int *exitCode, QByteArray *errors)
{
    QProcess process;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("KESTRID_TEST_HOSTS_OWNER"), QString::number(QCoreApplication::applicationPid()));
    process.setProcessEnvironment(environment);
    process.start(QStringLiteral("bash"), QStringList{QStringLiteral(KESTRID_TESTHOSTS_SCRIPT)} + arguments);
    if (!process.waitForFinished(fixtureTimeoutMs))
        process.kill();
    process.waitForFinished(5000);
    const QByteArray standardError = process.readAllStandardError();
    if (errors)
        *errors = standardError;
    else if (!standardError.isEmpty())
        qWarning("testhosts.sh: %s", standardError.constData());
    if (exitCode)
        *exitCode = process.exitStatus() == QProcess::NormalExit ? process.exitCode() : -1;
    return process.readAllStandardOutput();
}

QString TestHosts::user(const char *key) const
{
    QFile file(scratch.filePath(QStringLiteral("users/") + QLatin1String(key)));
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}
