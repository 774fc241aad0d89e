// A discovery's result document (root element "host", one child element
// per fact, each holding one text node) shown as a two-column table.
#pragma once

#include <QString>

// The table, or a line saying why there is none.
QString FactsTable(const QString &path);
