// The host list document: "hosts" holding one "host" per entry, each with
// its "name", "ipaddress" and "ostype" as text elements.
#include "hostlistdocument.h"

#include "xmlhelpers.h"

#include <QDomDocument>

namespace {
const char kHostsTag[] = "hosts";
const char kHostTag[] = "host";
const char kNameTag[] = "name";
const char kIpAddressTag[] = "ipaddress";
const char kOsTypeTag[] = "ostype";
constexpr int kIndent = 5;
} // namespace

QTextStream &operator<<(QTextStream &stream, const CHostPtrList &list)
{
    QDomDocument doc;
    const QDomElement hosts = SerializeXMLAddRoot(doc, QLatin1String(kHostsTag));
    for (const CHost *host : list.hosts) {
        const QDomElement entry = SerializeXMLAddElement(doc, hosts, QLatin1String(kHostTag));
        SerializeXMLAddText(doc, entry, QLatin1String(kNameTag), host->name);
        SerializeXMLAddText(doc, entry, QLatin1String(kIpAddressTag), host->ipAddress);
        SerializeXMLAddText(doc, entry, QLatin1String(kOsTypeTag), host->osType);
    }
    // A document built without a processing instruction has no declaration.
    stream << doc.toString(kIndent);
    return stream;
}
