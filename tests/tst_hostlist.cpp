// The host list document as written onto a text stream.
#include "suitehelpers/hostlistdocument.h"

#include <QTest>

#include <memory>
#include <vector>

class HostListTest : public QObject
{
    Q_OBJECT

private slots:
    void document_data();
    void document();
    void chains();
};

using HostRows = QList<QStringList>; // name, address, OS type per host

void HostListTest::document_data()
{
    QTest::addColumn<HostRows>("hosts");
    QTest::addColumn<QString>("text");
    QTest::newRow("empty list") << HostRows{} << "<hosts/>\n";
    QTest::newRow("two hosts, empty values kept, markup escaped")
        << HostRows{{"alpha", "10.0.0.1", "Windows"}, {"", "fe80::1", "<a&b>"}}
        << "<hosts>\n"
           "     <host>\n"
           "          <name>alpha</name>\n"
           "          <ipaddress>10.0.0.1</ipaddress>\n"
           "          <ostype>Windows</ostype>\n"
           "     </host>\n"
           "     <host>\n"
           "          <name></name>\n"
           "          <ipaddress>fe80::1</ipaddress>\n"
           "          <ostype>&lt;a&amp;b></ostype>\n"
           "     </host>\n"
           "</hosts>\n";
}

void HostListTest::document()
{
    QFETCH(HostRows, hosts);
    QFETCH(QString, text);
    std::vector<std::unique_ptr<CHost>> records;
    CHostPtrList list;
    for (const QStringList &row : hosts) {
        records.push_back(std::make_unique<CHost>());
        records.back()->name = row.at(0);
        records.back()->ipAddress = row.at(1);
        records.back()->osType = row.at(2);
        list.hosts.append(records.back().get());
    }
    QString written;
    QTextStream stream(&written);
    stream << list;
    stream.flush();
    QCOMPARE(written, text);
}

void HostListTest::chains()
{
    CHostPtrList list;
    QString written;
    QTextStream stream(&written);
    stream << "before " << list << list << "after";
    stream.flush();
    QCOMPARE(written, QStringLiteral("before <hosts/>\n<hosts/>\nafter"));
}

QTEST_GUILESS_MAIN(HostListTest)
#include "tst_hostlist.moc"
