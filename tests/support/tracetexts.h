// Reading a trace file back in tests.
#pragma once

#include <QByteArray>
#include <QByteArrayList>
#include <QStringList>

// The message texts of the trace lines, location prefixes and CR LF taken
// off. A message may itself hold CR LF, so a line ends only where the next
// prefix, a banner or the end of the file follows.
QByteArrayList TraceMessages(const QByteArray &trace);

// The trace lines with the line numbers of their prefixes taken out
// ("Utility.cpp: text"), for texts whose source file matters.
QStringList TraceLinesWithoutLineNumbers(const QByteArray &trace);
