// The one escape for text from outside the console: what a target sends
// back (its facts, its error lines in the status records), the agent's
// trace and replies, an inventory's words. Such text reaches a terminal
// only through it, so that no control sequence acts there: a C0 control
// other than a tab, DEL, a C1 control (U+0080 to U+009F, CSI and OSC
// among them, as UTF-8) and every byte that is not part of valid UTF-8 are
// shown as escapes, all else as it is. The JSON output keeps raw values
// and escapes the same characters JSON's way.
#pragma once

#include <QByteArray>
#include <QByteArrayView>
#include <QString>

// `text` with \r and \n for a carriage return and a line feed, \u0080 to
// \u009f for a C1 control, \xNN for any other C0 control, DEL or a byte
// that is not part of valid UTF-8. Its result is valid UTF-8 and holds no
// control character but tabs; escaping it again changes nothing.
QByteArray SafeText(QByteArrayView text);
// The same, of text already decoded.
QString SafeText(const QString &text);
// Each line of `text` escaped, its line feeds kept: the console's last
// guard, applied to everything it prints.
QByteArray SafeLines(QByteArrayView text);
// JSON text (UTF-8, as the toolkit writes it) with DEL and the C1
// controls, which JSON allows raw, written as \u escapes: the same
// document, safe to print.
QByteArray SafeJson(QByteArrayView json);
