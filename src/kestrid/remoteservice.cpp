// The target record's derived host name.
#include "remoteservice.h"

namespace {
const char kIpv6LiteralSuffix[] = ".ipv6-literal.net";
}

QString UncHostFor(const QString &address)
{
    if (!address.contains(QLatin1Char(':')))
        return address;
    QString host = address;
    host.replace(QLatin1Char(':'), QLatin1Char('-'));
    return host + QLatin1String(kIpv6LiteralSuffix);
}

void RemoteService::SetAddress(const QString &address)
{
    ipAddress = address;
    uncHost = UncHostFor(address);
}
