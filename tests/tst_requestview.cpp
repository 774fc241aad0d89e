// The one reading of a command line: the command the protocol's table takes
// it for (first match, whole lines and prefixes), its fields (runs of
// blanks, leading blanks, fields past the end, the line feed of the last
// field), numbers read from fields, and the rules that count every blank.
#include "kestrid/requestview.h"

#include <QTest>

Q_DECLARE_METATYPE(Protocol::Command)

class RequestViewTest : public QObject
{
    Q_OBJECT

private slots:
    void command_data();
    void command();
    void field_data();
    void field();
    void number_data();
    void number();
    void blanks_data();
    void blanks();
};

void RequestViewTest::command_data()
{
    using Protocol::Command;
    QTest::addColumn<QByteArray>("line");
    QTest::addColumn<Command>("command");
    QTest::newRow("ping") << QByteArray("i ping\n") << Command::Ping;
    QTest::newRow("ping with CR LF") << QByteArray("i ping\r\n") << Command::UnknownInfo;
    QTest::newRow("ping without line feed") << QByteArray("i ping") << Command::UnknownInfo;
    QTest::newRow("stop") << QByteArray("i stop\n") << Command::Stop;
    QTest::newRow("other i") << QByteArray("i stop now\n") << Command::UnknownInfo;
    QTest::newRow("discovery") << QByteArray("d Kestrid a b\n") << Command::Discovery;
    QTest::newRow("discovery word alone") << QByteArray("d Kestrid\n") << Command::UnknownCommand;
    QTest::newRow("install") << QByteArray("d InstallService x\n") << Command::Install;
    QTest::newRow("install word alone") << QByteArray("d InstallService\n") << Command::UnknownCommand;
    QTest::newRow("removal, longer word") << QByteArray("d RemoveServiceNow 1\n") << Command::Removal;
    QTest::newRow("host information bare") << QByteArray("d GetHostInfo\n") << Command::HostInfo;
    QTest::newRow("other d") << QByteArray("d ping\n") << Command::UnknownCommand;
    QTest::newRow("case counts") << QByteArray("d kestrid a\n") << Command::UnknownCommand;
    QTest::newRow("leading blank") << QByteArray(" i ping\n") << Command::UnknownLine;
    QTest::newRow("no type") << QByteArray("hello\n") << Command::UnknownLine;
    QTest::newRow("empty") << QByteArray() << Command::UnknownLine;
}

void RequestViewTest::command()
{
    QFETCH(QByteArray, line);
    QFETCH(Protocol::Command, command);
    QCOMPARE(RequestView(line.constData()).Command(), command);
}

void RequestViewTest::field_data()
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

void RequestViewTest::field()
{
    QFETCH(QString, line);
    QFETCH(QStringList, fields);
    const RequestView view(line);
    QCOMPARE(view.Line(), line);
    for (int i = 0; i < fields.size(); ++i) {
        QCOMPARE(view.Field(i), fields.at(i));
        // As the fields of the line without its line feed.
        const RequestView withoutLineEnd(QString(line).remove(QLatin1Char('\n')));
        QCOMPARE(view.FieldBeforeLineEnd(i), withoutLineEnd.Field(i));
    }
    QCOMPARE(view.Field(100), QString());
    QCOMPARE(view.Field(-1), QString());
}

void RequestViewTest::number_data()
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

void RequestViewTest::number()
{
    QFETCH(QString, line);
    QFETCH(int, value);
    QCOMPARE(RequestView(line).Number(2), value);
}

void RequestViewTest::blanks_data()
{
    QTest::addColumn<QString>("line");
    QTest::addColumn<int>("count");
    QTest::addColumn<QString>("afterFourth");
    QTest::newRow("none") << QStringLiteral("d\n") << 0 << QString();
    QTest::newRow("three") << QStringLiteral("d InstallService a b\n") << 3 << QString();
    QTest::newRow("runs count every blank") << QStringLiteral("  d   x ") << 6 << QStringLiteral(" x ");
    QTest::newRow("message keeps its line end")
        << QStringLiteral("d RemoveService 1 300 going  down\n") << 6 << QStringLiteral("going  down\n");
    QTest::newRow("fourth blank last") << QStringLiteral("d RemoveService 1 300 ") << 4 << QString();
    QTest::newRow("tabs are not blanks") << QStringLiteral("d\tx\ty") << 0 << QString();
}

void RequestViewTest::blanks()
{
    QFETCH(QString, line);
    QFETCH(int, count);
    QFETCH(QString, afterFourth);
    const RequestView view(line);
    QCOMPARE(view.BlankCount(), count);
    QCOMPARE(view.AfterBlanks(4), afterFourth);
}

QTEST_GUILESS_MAIN(RequestViewTest)
#include "tst_requestview.moc"
