// The console's machine-readable output. With --json every reply's object
// is kept, and the session ends with one JSON document that holds them all
// (a JSON parser takes the whole of standard output); with --json-lines
// each object is printed as its reply comes, one a line.
#pragma once

#include <QByteArray>
#include <QJsonArray>
#include <QJsonObject>
#include <QString>

class JsonOutput
{
public:
    explicit JsonOutput(bool lines) : lines(lines) {}

    // What to print now for a reply's object: its line, or nothing while
    // the document gathers.
    QByteArray Add(const QJsonObject &reply);
    // What to print at the session's end: the document (the replies, the
    // output directory, the console's exit status), or nothing.
    QByteArray End(const QString &outputDir, int status) const;

private:
    bool lines;
    QJsonArray replies;
};
