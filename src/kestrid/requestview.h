// One command line from the parent, as every part of the agent reads it:
// made once per line, it knows the command the line is taken for (by the
// table of Common/protocol.h) and gives its fields. Blanks separate fields,
// a run of blanks counting as one and leading blanks skipped; a field keeps
// every other character, the line feed included when it is the last field;
// a field past the end of the line is empty. Where a rule counts blanks, it
// counts every one, also inside a run.
#pragma once

#include "Common/protocol.h"

#include <QString>
#include <QVarLengthArray>

class RequestView
{
public:
    // `received`: the line's bytes up to the first NUL, UTF-8.
    explicit RequestView(const char *received);
    explicit RequestView(const QString &line);

    // The line as received, its line feed included.
    const QString &Line() const { return line; }
    Protocol::Command Command() const { return command; }

    QString Field(int index) const;
    // The field without its line feed: the field of the line whose line
    // feed was removed, as a describing request reads it (the one line feed
    // ends the last field, or is the last field itself).
    QString FieldBeforeLineEnd(int index) const;
    // A signed decimal number, white space around it allowed; 0 otherwise.
    int Number(int index) const;

    int BlankCount() const;
    // Everything after the `count`th blank, the line feed included; empty
    // when the line has fewer blanks.
    QString AfterBlanks(int count) const;

private:
    // Where each field stands in the line: a short line's fields need no
    // allocation of their own, and pings are most of the lines.
    struct Span
    {
        qsizetype at;
        qsizetype size;
    };
    QString line;
    Protocol::Command command;
    QVarLengthArray<Span, 16> fields;
};
