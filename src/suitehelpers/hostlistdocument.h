// The host list document ("hosts", one "host" per entry).
#pragma once

#include "hostlist.h"

#include <QTextStream>

// Appends the host list document, 5 blanks an indent, no XML declaration.
QTextStream &operator<<(QTextStream &stream, const CHostPtrList &list);
