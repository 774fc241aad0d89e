// Cutting script output into lines and bounded pieces of lines.
#include "outputpieces.h"

namespace {

// Where a piece of `text` from `from` ends: at most kOutputPieceBytes, moved
// back so that no UTF-8 sequence is split between two trace lines (a run
// of continuation bytes longer than a character is cut anyway).
qsizetype pieceEnd(const QByteArray &text, qsizetype from)
{
    qsizetype end = from + kOutputPieceBytes;
    for (int back = 0; back < 3 && end > from + 1; ++back) {
        if ((uchar(text.at(end)) & 0xC0) != 0x80)
            break;
        --end;
    }
    return (uchar(text.at(end)) & 0xC0) == 0x80 ? from + kOutputPieceBytes : end;
}

} // namespace

QList<OutputPiece> OutputPieces::Add(const QByteArray &output)
{
    QList<OutputPiece> pieces;
    QByteArray text = partial + output;
    qsizetype from = 0;
    for (;;) {
        const qsizetype lineEnd = text.indexOf('\n', from);
        if (lineEnd >= 0 && lineEnd - from <= kOutputPieceBytes) {
            pieces.append({text.mid(from, lineEnd - from), false});
            from = lineEnd + 1;
        } else if (text.size() - from > kOutputPieceBytes) {
            const qsizetype end = pieceEnd(text, from);
            pieces.append({text.mid(from, end - from), true});
            from = end;
        } else {
            break;
        }
    }
    partial = text.mid(from);
    return pieces;
}

QList<OutputPiece> OutputPieces::Finish()
{
    if (partial.isEmpty())
        return {};
    QList<OutputPiece> pieces{{partial, false}};
    partial.clear();
    return pieces;
}
