// A discovery's result document (root element "host", one child element
// per fact, each holding one text node): read, and shown as a two-column
// table with units where people read them (memory in GiB, uptime in days
// and hours, or hours and minutes); the machine-readable output keeps the
// raw values, the counts and sizes as numbers.
#pragma once

#include <QJsonObject>
#include <QList>
#include <QPair>
#include <QString>

using Fact = QPair<QString, QString>;

// The facts in document order; `error` says why there are none.
QList<Fact> ReadFacts(const QString &path, QString *error);
// The table, or a line saying why there is none.
QString FactsTable(const QString &path);
// The main facts in one line: "Debian GNU/Linux 12 (bookworm), kernel 6.1.0".
QString FactsSummary(const QList<Fact> &facts);
// The facts as a JSON object: counts and sizes as numbers (null when the
// target has none), the others as strings.
QJsonObject FactsJson(const QList<Fact> &facts);
