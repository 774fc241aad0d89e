// The fields of a command line from the parent. Blanks separate fields, a run
// of blanks counting as one and leading blanks skipped; a field keeps every
// other character, the line feed included when it is the last field; a field
// past the end of the line is empty.
#pragma once

#include <QString>
#include <QStringList>

class RequestFields
{
public:
    explicit RequestFields(const QString &line);
    // Only the first `count` fields, for a reader that needs no more (every
    // line's type letter and command word are traced).
    RequestFields(const QString &line, int count);

    QString text(int index) const;
    // A signed decimal number, white space around it allowed; 0 otherwise.
    int number(int index) const;

private:
    QStringList fields;
};

// Every blank of the line, also those inside a run.
int BlankCount(const QString &line);
