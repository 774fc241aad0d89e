// The console's one escape for text from outside (src/console/safetext):
// what a hostile target or inventory could send, and how it is shown.
#include "safetext.h"

#include <QJsonDocument>
#include <QJsonObject>
#include <QTest>

class SafeTextTest : public QObject
{
    Q_OBJECT

private slots:
    void escape_data();
    void escape();
    void linesKeepTheirEnds();
    void json_data();
    void json();
};

void SafeTextTest::escape_data()
{
    QTest::addColumn<QByteArray>("text");
    QTest::addColumn<QByteArray>("shown");

    QTest::newRow("plain text and a tab") << QByteArray("Debian 12\t(bookworm)") << QByteArray("Debian 12\t(bookworm)");
    QTest::newRow("UTF-8 letters and a replacement character")
        << QByteArray("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\xa7 \xef\xbf\xbd") << QByteArray("caf\xc3\xa9 \xe2\x82\xac \xf0\x9f\x90\xa7 \xef\xbf\xbd");
    QTest::newRow("a title set by OSC with ESC and BEL")
        << QByteArray("\x1b]0;TITLE\x07rest") << QByteArray("\\x1b]0;TITLE\\x07rest");
    QTest::newRow("line ends and NUL") << QByteArray("a\r\nb\0c", 6) << QByteArray("a\\r\\nb\\x00c");
    QTest::newRow("DEL and the last C0") << QByteArray("\x7f\x1f") << QByteArray("\\x7f\\x1f");
    QTest::newRow("C1 CSI and OSC as UTF-8, the first and last C1")
        << QByteArray("\xc2\x9b" "31m \xc2\x9d" "0;x \xc2\x80\xc2\x9f") << QByteArray("\\u009b31m \\u009d0;x \\u0080\\u009f");
    QTest::newRow("U+00A0 is no control") << QByteArray("\xc2\xa0") << QByteArray("\xc2\xa0");
    QTest::newRow("bare C1 bytes, not UTF-8") << QByteArray("\x9b" "31m\x9d") << QByteArray("\\x9b31m\\x9d");
    QTest::newRow("a lone continuation and a cut sequence")
        << QByteArray("\x80x\xe2\x82") << QByteArray("\\x80x\\xe2\\x82");
    QTest::newRow("an overlong ESC and an overlong slash")
        << QByteArray("\xc0\x9b\xe0\x80\xaf") << QByteArray("\\xc0\\x9b\\xe0\\x80\\xaf");
    QTest::newRow("a surrogate and past U+10FFFF")
        << QByteArray("\xed\xa0\x80\xf4\x90\x80\x80") << QByteArray("\\xed\\xa0\\x80\\xf4\\x90\\x80\\x80");
    QTest::newRow("a lead byte before a C1 lead") << QByteArray("\xe2\xc2\x9b") << QByteArray("\\xe2\\u009b");
    QTest::newRow("backslashes stay") << QByteArray("C:\\x1b") << QByteArray("C:\\x1b");
}

void SafeTextTest::escape()
{
    QFETCH(QByteArray, text);
    QFETCH(QByteArray, shown);
    const QByteArray safe = SafeText(QByteArrayView(text));
    QCOMPARE(safe, shown);
    QCOMPARE(SafeText(QByteArrayView(safe)), safe); // escaping again changes nothing
    // Decoded text: what is not UTF-8 was replaced when it was decoded.
    QCOMPARE(SafeText(QString::fromUtf8(text)), QString::fromUtf8(SafeText(QByteArrayView(QString::fromUtf8(text).toUtf8()))));
    for (const char byte : safe)
        QVERIFY2(uchar(byte) >= 0x20 || byte == '\t', safe.constData());
}

void SafeTextTest::linesKeepTheirEnds()
{
    QCOMPARE(SafeLines("one\x1b[2J\ntwo\r\n\nthree\n"), QByteArray("one\\x1b[2J\ntwo\\r\n\nthree\n"));
    QCOMPARE(SafeLines(""), QByteArray());
}

void SafeTextTest::json_data()
{
    QTest::addColumn<QString>("value");
    QTest::newRow("C1 CSI and OSC") << QString::fromUtf8("\xc2\x9b" "31m\xc2\x9d" "0;x\xc2\x9c");
    QTest::newRow("DEL, ESC and BEL") << QStringLiteral("\x7f\x1b]0;t\x07");
    QTest::newRow("letters beside C1") << QString::fromUtf8("\xc3\xa9\xc2\x80\xc2\xa0\xc3\x9f");
}

// The same value comes back from the escaped document, which holds no
// control character and no C1 control.
void SafeTextTest::json()
{
    QFETCH(QString, value);
    QJsonObject object;
    object.insert(value, value);
    const QByteArray json = SafeJson(QJsonDocument(object).toJson(QJsonDocument::Compact));
    QJsonParseError error;
    const QJsonObject back = QJsonDocument::fromJson(json, &error).object();
    QCOMPARE(error.error, QJsonParseError::NoError);
    QCOMPARE(back.value(value).toString(), value);
    QCOMPARE(SafeText(QByteArrayView(json)), json);
}

QTEST_GUILESS_MAIN(SafeTextTest)
#include "tst_safetext.moc"
