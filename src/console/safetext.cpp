// The one escape for text from outside the console (see safetext.h).
#include "safetext.h"

namespace {

constexpr uchar kDel = 0x7f;
constexpr uchar kC1Lead = 0xc2;   // U+0080 to U+00BF in UTF-8: C2 80 to C2 BF
constexpr uchar kC1Last = 0x9f;
const char kHexDigits[] = "0123456789abcdef";

bool isContinuation(uchar byte)
{
    return (byte & 0xc0) == 0x80;
}

// The length of the valid UTF-8 sequence at `at`, or 0 when its first byte
// begins none (RFC 3629: no overlong form, no surrogate, nothing past
// U+10FFFF).
qsizetype sequenceLength(QByteArrayView text, qsizetype at)
{
    const auto byte = [&text, at](qsizetype i) { return at + i < text.size() ? uchar(text.at(at + i)) : uchar(0); };
    const uchar first = byte(0);
    if (first < 0x80)
        return 1;
    qsizetype length = 0;
    uchar low = 0x80, high = 0xbf; // the range of the second byte
    if (first >= 0xc2 && first <= 0xdf) {
        length = 2;
    } else if (first >= 0xe0 && first <= 0xef) {
        length = 3;
        low = first == 0xe0 ? 0xa0 : 0x80;
        high = first == 0xed ? 0x9f : 0xbf;
    } else if (first >= 0xf0 && first <= 0xf4) {
        length = 4;
        low = first == 0xf0 ? 0x90 : 0x80;
        high = first == 0xf4 ? 0x8f : 0xbf;
    } else {
        return 0;
    }
    if (byte(1) < low || byte(1) > high)
        return 0;
    for (qsizetype i = 2; i < length; ++i)
        if (!isContinuation(byte(i)))
            return 0;
    return length;
}

void appendHex(QByteArray *out, const char *prefix, uchar byte)
{
    *out += prefix;
    *out += kHexDigits[byte >> 4];
    *out += kHexDigits[byte & 0xf];
}

} // namespace

QByteArray SafeText(QByteArrayView text)
{
    QByteArray out;
    out.reserve(text.size());
    for (qsizetype at = 0; at < text.size();) {
        const uchar byte = uchar(text.at(at));
        const qsizetype length = sequenceLength(text, at);
        if (byte == '\r') {
            out += "\\r";
        } else if (byte == '\n') {
            out += "\\n";
        } else if ((byte < 0x20 && byte != '\t') || byte == kDel || length == 0) {
            appendHex(&out, "\\x", byte);
        } else if (byte == kC1Lead && uchar(text.at(at + 1)) <= kC1Last) {
            appendHex(&out, "\\u00", uchar(text.at(at + 1)));
        } else {
            out.append(text.sliced(at, length));
            at += length;
            continue;
        }
        at += length == 0 ? 1 : length;
    }
    return out;
}

QString SafeText(const QString &text)
{
    return QString::fromUtf8(SafeText(QByteArrayView(text.toUtf8())));
}

QByteArray SafeLines(QByteArrayView text)
{
    QByteArray out;
    out.reserve(text.size());
    for (qsizetype start = 0; start <= text.size();) {
        qsizetype end = text.indexOf('\n', start);
        if (end < 0)
            end = text.size();
        out.append(SafeText(text.sliced(start, end - start)));
        if (end < text.size())
            out += '\n';
        start = end + 1;
    }
    return out;
}

QByteArray SafeJson(QByteArrayView json)
{
    QByteArray out;
    out.reserve(json.size());
    for (qsizetype at = 0; at < json.size(); ++at) {
        const uchar byte = uchar(json.at(at));
        if (byte == kDel) {
            appendHex(&out, "\\u00", byte);
        } else if (byte == kC1Lead && at + 1 < json.size() && uchar(json.at(at + 1)) >= 0x80
                   && uchar(json.at(at + 1)) <= kC1Last) {
            appendHex(&out, "\\u00", uchar(json.at(at + 1)));
            ++at;
        } else {
            out += char(byte);
        }
    }
    return out;
}
