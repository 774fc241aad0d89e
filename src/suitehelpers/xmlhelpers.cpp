// XML element helpers: the builders and the lookups with their messages.
#include "xmlhelpers.h"

namespace {

const char kMultipleInDocument[] =
    "SerializeXMLFindNode(QDomDocument, QString): Multiple elements\n";
const char kMultipleBelowElement[] = "SerializeXMLFindNode(QDomElement, %1): Multiple elements\n";
const char kRequiredTagNotFound[] = "FindTextNode: Required tag %1 not found";
const char kTagHasMultiple[] = "FindTextNode: Tag %1 has multiple elements";
const char kBadBoolean[] = "Found tag %1, but boolean value is %2";
const char kBadInteger[] = "Found tag %1, but int value is %2";
const char kTrue[] = "true";
const char kFalse[] = "false";

// Messages take %1 and then %2 in two separate substitutions, as the
// suite's other agents fill them.

// Zero matches give a null element: the tag is optional here.
QDomElement singleOrNull(const QDomNodeList &matches, const QString &multipleMessage)
{
    if (matches.size() > 1)
        throw multipleMessage;
    return matches.isEmpty() ? QDomElement() : matches.at(0).toElement();
}

QDomText leadingText(const QDomNode &element)
{
    return element.firstChild().toText();
}

} // namespace

QDomElement SerializeXMLAddRoot(QDomDocument &doc, const QString &tag)
{
    QDomElement root = doc.createElement(tag);
    doc.appendChild(root);
    return root;
}

QDomElement SerializeXMLAddElement(QDomDocument &doc, const QDomElement &parent,
                                   const QString &tag)
{
    QDomElement element = doc.createElement(tag);
    QDomElement(parent).appendChild(element);
    return element;
}

QDomElement SerializeXMLAddText(QDomDocument &doc, const QDomElement &parent,
                                const QString &tag, const QString &text)
{
    QDomElement element = SerializeXMLAddElement(doc, parent, tag);
    element.appendChild(doc.createTextNode(text));
    return element;
}

QDomElement SerializeXMLAddBool(QDomDocument &doc, const QDomElement &parent,
                                const QString &tag, bool value)
{
    return SerializeXMLAddText(doc, parent, tag, QLatin1String(value ? kTrue : kFalse));
}

QDomElement SerializeXMLAddInt(QDomDocument &doc, const QDomElement &parent,
                               const QString &tag, qint32 value)
{
    return SerializeXMLAddText(doc, parent, tag, QStringLiteral("%1").arg(value));
}

void SerializeXMLSetAttribute(QDomElement &element, const QString &name, const QString &value)
{
    if (!element.isNull())
        element.setAttribute(name, value);
}

void SerializeXMLSetAttribute(QDomElement &element, const QString &name, qint32 value)
{
    SerializeXMLSetAttribute(element, name, QString::number(value));
}

void SerializeXMLGetAttribute(const QDomElement &element, const QString &name, QString &value)
{
    value = element.attribute(name);
}

QDomElement SerializeXMLFindNode(const QDomDocument &doc, const QString &tag)
{
    return singleOrNull(doc.elementsByTagName(tag), QLatin1String(kMultipleInDocument));
}

QDomElement SerializeXMLFindNode(const QDomElement &element, const QString &tag)
{
    return singleOrNull(element.elementsByTagName(tag),
                        QString::fromLatin1(kMultipleBelowElement).arg(tag));
}

QDomNodeList SerializeXMLFindNodes(const QDomElement &element, const QString &tag)
{
    return element.elementsByTagName(tag);
}

QDomText FindTextNode(const QDomElement &element, const QString &tag)
{
    const QDomNodeList matches = element.elementsByTagName(tag);
    if (matches.isEmpty())
        throw QString::fromLatin1(kRequiredTagNotFound).arg(tag);
    if (matches.size() > 1)
        throw QString::fromLatin1(kTagHasMultiple).arg(tag);
    return leadingText(matches.at(0));
}

void FindBoolValue(const QDomElement &element, const QString &tag, bool &value)
{
    const QString text = FindTextNode(element, tag).data();
    if (text == QLatin1String(kTrue))
        value = true;
    else if (text == QLatin1String(kFalse))
        value = false;
    else
        throw QString::fromLatin1(kBadBoolean).arg(tag).arg(text);
}

void FindIntValue(const QDomElement &element, const QString &tag, qint32 &value)
{
    const QString text = FindTextNode(element, tag).data();
    bool converted = false;
    value = text.toInt(&converted, 10);
    if (!converted)
        throw QString::fromLatin1(kBadInteger).arg(tag).arg(text);
}

void FindTextValue(const QDomElement &element, const QString &tag, QString &value)
{
    value = FindTextNode(element, tag).data();
}

void FindTextValues(const QDomElement &element, const QString &tag, QStringList &values)
{
    const QDomNodeList matches = element.elementsByTagName(tag);
    for (int i = 0; i < matches.size(); ++i)
        values.append(leadingText(matches.at(i)).data());
}
