// Everything a session prints: to people (standard output, or standard
// error beside the JSON output), the JSON document or lines, the console's
// notes, and the progress line on a terminal, which each of them clears
// first. Every text passes the one escape, line by line.
#pragma once

#include "jsonoutput.h"

#include <QByteArray>
#include <QJsonObject>
#include <QString>

class LineInput;

class ConsoleOutput
{
public:
    // `json`: --json or --json-lines (`jsonLines`) is given.
    ConsoleOutput(bool json, bool jsonLines, LineInput *input);

    bool Json() const { return json; }
    void Print(const QByteArray &text);
    // What only people read: left out of the JSON output.
    void PrintHuman(const QByteArray &text);
    // What people read beside the machine-readable output: standard error
    // with JSON, so that standard output stays JSON.
    void PrintAside(const QByteArray &text);
    void PrintJson(const QJsonObject &reply);
    // The JSON document at the session's end (nothing with JSON lines).
    void PrintJsonEnd(const QString &outputDir, int status);
    void Note(const QString &text);
    void PrintError(const QByteArray &text);
    // The progress line, replaced by each call and cleared before any
    // other output.
    void ShowProgress(const QString &line);
    void ClearProgress();

private:
    bool json;
    JsonOutput document;
    LineInput *input;
    bool progressShown = false;
};
