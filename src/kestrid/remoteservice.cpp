// The target record's derived host name and the environment entries of its
// login and files.
#include "remoteservice.h"

namespace {

const char kIpv6LiteralSuffix[] = ".ipv6-literal.net";

QString uncHostFor(const QString &address)
{
    if (!address.contains(QLatin1Char(':')))
        return address;
    QString host = address;
    host.replace(QLatin1Char(':'), QLatin1Char('-'));
    return host + QLatin1String(kIpv6LiteralSuffix);
}

} // namespace

void RemoteService::SetAddress(const QString &address)
{
    ipAddress = address;
    uncHost = uncHostFor(address);
}

QStringList LoginEntries(const RemoteService &target)
{
    return {
        QStringLiteral("TARVO_HOST=") + target.ipAddress,
        QStringLiteral("TARVO_IPADDR=") + target.ipAddress,
        QStringLiteral("TARVO_USER=") + target.userName,
        QStringLiteral("TARVO_PWD=") + target.password,
    };
}

QString BlankTerminated(const QStringList &values)
{
    QString text;
    for (const QString &value : values)
        text += value + QLatin1Char(' ');
    return text;
}

QString AddFilesEntry(const RemoteService &target)
{
    return QStringLiteral("TARVO_ADDFILES=") + BlankTerminated(target.addFiles);
}
