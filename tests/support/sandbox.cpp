// The tests' sandbox.
#include "sandbox.h"

#include <QFile>

Sandbox::Sandbox()
{
    environment.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    environment.insert(QStringLiteral("LANG"), QStringLiteral("C.UTF-8"));
    for (const char *name : {"ASAN_OPTIONS", "UBSAN_OPTIONS"}) {
        const QString value = qEnvironmentVariable(name);
        if (!value.isEmpty())
            environment.insert(QString::fromLatin1(name), value);
    }
}

void Sandbox::writeScript(const QString &name, const QByteArray &body, bool executable,
                          const QByteArray &shebang)
{
    writeFile(name, shebang.isEmpty() ? body : shebang + '\n' + body);
    QFile::Permissions permissions = QFile::ReadOwner | QFile::WriteOwner;
    if (executable)
        permissions |= QFile::ExeOwner;
    QFile::setPermissions(path(name), permissions);
}

void Sandbox::writeFile(const QString &name, const QByteArray &bytes)
{
    QFile file(path(name));
    file.open(QIODevice::WriteOnly | QIODevice::Truncate);
    file.write(bytes);
}

QByteArray Sandbox::file(const QString &name) const
{
    QFile file(path(name));
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

QByteArray recordingScript(const QByteArray &name, int exitCode)
{
    return "cat /proc/$$/environ > env." + name + "\nexit " + QByteArray::number(exitCode) + "\n";
}
