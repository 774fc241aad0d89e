// A script's output on one channel cut into traceable pieces: complete lines,
// and pieces of at most kOutputPieceBytes of a line that goes on longer, so
// that what the agent holds per channel stays bounded whatever the script
// writes. The part of a line not yet complete waits for more output, or for
// the script's end.
#pragma once

#include <QByteArray>
#include <QList>

// The longest piece of one output line that one trace line carries.
inline constexpr qsizetype kOutputPieceBytes = 64 * 1024;

struct OutputPiece
{
    QByteArray text;  // without the line feed
    bool continues;   // the line goes on in the next piece
};

class OutputPieces
{
public:
    // Takes more output; returns the pieces now complete, in order.
    QList<OutputPiece> Add(const QByteArray &output);
    // The unfinished last line, if any, as a final piece (the script ended).
    QList<OutputPiece> Finish();

private:
    QByteArray partial;  // never more than kOutputPieceBytes
};
