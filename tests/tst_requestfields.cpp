// The one field splitter of command lines and the blank count: runs of
// blanks, leading blanks, fields past the end, the line feed of the last
// field, and numbers read from fields.
#include "kestrid/requestfields.h"

#include <QTest>

class RequestFieldsTest : public QObject
{
    Q_OBJECT

private slots:
    void text_data();
    void text();
    void number_data();
    void number();
    void blankCount_data();
    void blankCount();
};

void RequestFieldsTest::text_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<QStringList>("fields");
    QTest::newRow("single blanks") << QStringLiteral("d Kestrid host\n")
                                   << QStringList{"d", "Kestrid", "host\n", ""};
    QTest::newRow("runs of blanks") << QStringLiteral("d  RemoveService   1 \n")
                                    << QStringList{"d", "RemoveService", "1", "\n", ""};
    QTest::newRow("leading blanks") << QStringLiteral("   i ping\n")
                                    << QStringList{"i", "ping\n", ""};
    QTest::newRow("trailing blank") << QStringLiteral("d Kestrid ")
                                    << QStringList{"d", "Kestrid", ""};
    QTest::newRow("other white space stays") << QStringLiteral("d\tx y\r\n")
                                             << QStringList{"d\tx", "y\r\n", ""};
    QTest::newRow("empty line") << QString() << QStringList{"", ""};
    QTest::newRow("blanks only") << QStringLiteral("   ") << QStringList{"", ""};
}

void RequestFieldsTest::text()
{
    QFETCH(QString, line);
    QFETCH(QStringList, fields);
    const RequestFields split(line);
    for (int i = 0; i < fields.size(); ++i)
        QCOMPARE(split.text(i), fields.at(i));
    QCOMPARE(split.text(100), QString());
    QCOMPARE(split.text(-1), QString());

    // The type letter and the command word alone split the same way.
    const RequestFields head(line, 2);
    QCOMPARE(head.text(0), fields.value(0));
    QCOMPARE(head.text(1), fields.value(1));
    QCOMPARE(head.text(2), QString());
}

void RequestFieldsTest::number_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("value");
    QTest::newRow("plain") << QStringLiteral("d X 42") << 42;
    QTest::newRow("negative") << QStringLiteral("d X -17") << -17;
    QTest::newRow("plus sign") << QStringLiteral("d X +5") << 5;
    QTest::newRow("line feed after it") << QStringLiteral("d X 3\n") << 3;
    QTest::newRow("tab before it") << QStringLiteral("d X \t8") << 8;
    QTest::newRow("letters") << QStringLiteral("d X yes") << 0;
    QTest::newRow("digits then letters") << QStringLiteral("d X 12ab") << 0;
    QTest::newRow("beyond 32 bits") << QStringLiteral("d X 4294967296") << 0;
    QTest::newRow("missing") << QStringLiteral("d X") << 0;
}

void RequestFieldsTest::number()
{
    QFETCH(QString, line);
    QFETCH(int, value);
    QCOMPARE(RequestFields(line).number(2), value);
}

void RequestFieldsTest::blankCount_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("count");
    QTest::newRow("none") << QStringLiteral("d\n") << 0;
    QTest::newRow("single blanks") << QStringLiteral("d InstallService a b\n") << 3;
    QTest::newRow("runs count every blank") << QStringLiteral("  d   x ") << 6;
    QTest::newRow("tabs are not blanks") << QStringLiteral("d\tx\ty") << 0;
}

void RequestFieldsTest::blankCount()
{
    QFETCH(QString, line);
    QFETCH(int, count);
    QCOMPARE(BlankCount(line), count);
}

QTEST_GUILESS_MAIN(RequestFieldsTest)
#include "tst_requestfields.moc"
