// XML element helpers. The builders grow a document element by element, each
// element holding either child elements or exactly one text node, so that a
// document is a tree of named values. The lookups find those values again by
// tag name, with fixed rules for how many matches may exist, and throw the
// finished message text as a QString when a lookup fails. No state, no trace.
#pragma once

#include <QDomDocument>
#include <QDomElement>
#include <QDomNodeList>
#include <QDomText>
#include <QString>
#include <QStringList>

// Building: each creates its nodes through `doc`, appends the new element as
// the last child of its parent and returns it.
QDomElement SerializeXMLAddRoot(QDomDocument &doc, const QString &tag);
QDomElement SerializeXMLAddElement(QDomDocument &doc, const QDomElement &parent,
                                   const QString &tag);
// The element with one text child, present also for an empty text.
QDomElement SerializeXMLAddText(QDomDocument &doc, const QDomElement &parent,
                                const QString &tag, const QString &text);
QDomElement SerializeXMLAddBool(QDomDocument &doc, const QDomElement &parent,
                                const QString &tag, bool value);
QDomElement SerializeXMLAddInt(QDomDocument &doc, const QDomElement &parent,
                               const QString &tag, qint32 value);

// Attributes; setting on a null element does nothing.
void SerializeXMLSetAttribute(QDomElement &element, const QString &name, const QString &value);
void SerializeXMLSetAttribute(QDomElement &element, const QString &name, qint32 value);
// Empty when the element has no such attribute.
void SerializeXMLGetAttribute(const QDomElement &element, const QString &name, QString &value);

// Lookups. "Named so under a start node" means every descendant element at
// any depth with that exact tag, in document order; the start node itself
// never counts, though a document's root element does.

// The single element named so; a null element when there is none. Throws
// when there are several.
QDomElement SerializeXMLFindNode(const QDomDocument &doc, const QString &tag);
QDomElement SerializeXMLFindNode(const QDomElement &element, const QString &tag);
// Every element named so, possibly none. Never throws.
QDomNodeList SerializeXMLFindNodes(const QDomElement &element, const QString &tag);
// The leading text child of the single element named so (a null text node
// when its first child is no text). Throws when there is none or several.
QDomText FindTextNode(const QDomElement &element, const QString &tag);

// Typed readers over FindTextNode. On every error the output is left as it
// was, except that FindIntValue stores 0 before it throws on a text that is
// no 32-bit decimal number.
void FindBoolValue(const QDomElement &element, const QString &tag, bool &value);
void FindIntValue(const QDomElement &element, const QString &tag, qint32 &value);
void FindTextValue(const QDomElement &element, const QString &tag, QString &value);
// Appends the leading text of every element named so (empty entries where
// there is none); the list is not cleared first. Never throws.
void FindTextValues(const QDomElement &element, const QString &tag, QStringList &values);
