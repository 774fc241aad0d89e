// The XML element helpers: what the builders write, and the lookups' rules
// for how many matches may exist, their conversions and their messages.
#include "suitehelpers/xmlhelpers.h"

#include <QTest>

#include <limits>

namespace {

// "b" holds another "b", so b matches twice from every ancestor; "c" occurs
// three times, the last one empty.
const char kFixture[] =
    "<root><a>"
    "<b>outer<b>inner</b></b>"
    "<flag>true</flag><no>false</no><caps>TRUE</caps><padded> true </padded>"
    "<empty/><nested><x>1</x></nested><commented><!--note-->text</commented>"
    "<n>42</n><low>-2147483648</low><big>2147483648</big><word>abc</word>"
    "<c>one</c><c>two</c><c/>"
    "</a></root>";

const char kNotFound[] = "FindTextNode: Required tag missing not found";
const char kMultipleB[] = "FindTextNode: Tag b has multiple elements";

QDomDocument fixture()
{
    QDomDocument doc;
    doc.setContent(QByteArray(kFixture));
    return doc;
}

// The start node of a lookup, named as in the tables.
QDomElement startElement(const QDomDocument &doc, const QString &name)
{
    if (name == QLatin1String("outer b"))
        return doc.elementsByTagName(QStringLiteral("b")).at(0).toElement();
    if (name == QLatin1String("root"))
        return doc.documentElement();
    return doc.documentElement().firstChildElement(name);
}

} // namespace

class XmlHelpersTest : public QObject
{
    Q_OBJECT

private slots:
    void builders();
    void addInt_data();
    void addInt();
    void emptyTextIsStillAChild();
    void nullParentLeavesDetached();
    void attributes();
    void findNode_data();
    void findNode();
    void findNodes();
    void findBool_data();
    void findBool();
    void findInt_data();
    void findInt();
    void findText_data();
    void findText();
    void findTextValuesAccumulate();
};

void XmlHelpersTest::builders()
{
    QDomDocument doc;
    const QDomElement root = SerializeXMLAddRoot(doc, QStringLiteral("agent"));
    const QDomElement group = SerializeXMLAddElement(doc, root, QStringLiteral("group"));
    SerializeXMLAddText(doc, group, QStringLiteral("name"), QStringLiteral("a<b"));
    SerializeXMLAddBool(doc, group, QStringLiteral("yes"), true);
    SerializeXMLAddBool(doc, group, QStringLiteral("no"), false);
    SerializeXMLAddInt(doc, root, QStringLiteral("count"), -3);
    QCOMPARE(doc.documentElement(), root);
    QCOMPARE(doc.toString(1), QStringLiteral("<agent>\n"
                                             " <group>\n"
                                             "  <name>a&lt;b</name>\n"
                                             "  <yes>true</yes>\n"
                                             "  <no>false</no>\n"
                                             " </group>\n"
                                             " <count>-3</count>\n"
                                             "</agent>\n"));
}

void XmlHelpersTest::addInt_data()
{
    QTest::addColumn<qint32>("value");
    QTest::addColumn<QString>("text");
    QTest::newRow("zero") << 0 << "0";
    QTest::newRow("negative") << -1 << "-1";
    QTest::newRow("no group separators") << 1000000 << "1000000";
    QTest::newRow("largest") << std::numeric_limits<qint32>::max() << "2147483647";
    QTest::newRow("smallest") << std::numeric_limits<qint32>::min() << "-2147483648";
}

void XmlHelpersTest::addInt()
{
    QFETCH(qint32, value);
    QFETCH(QString, text);
    QDomDocument doc;
    const QDomElement root = SerializeXMLAddRoot(doc, QStringLiteral("r"));
    const QDomElement added = SerializeXMLAddInt(doc, root, QStringLiteral("v"), value);
    QCOMPARE(added.text(), text);
    qint32 readBack = 7;
    FindIntValue(root, QStringLiteral("v"), readBack);
    QCOMPARE(readBack, value);
}

void XmlHelpersTest::emptyTextIsStillAChild()
{
    QDomDocument doc;
    const QDomElement root = SerializeXMLAddRoot(doc, QStringLiteral("r"));
    const QDomElement added = SerializeXMLAddText(doc, root, QStringLiteral("v"), QString());
    QCOMPARE(added.childNodes().size(), 1);
    QVERIFY(added.firstChild().isText());
    QCOMPARE(added.firstChild().toText().data(), QString());
}

void XmlHelpersTest::nullParentLeavesDetached()
{
    QDomDocument doc;
    QTest::ignoreMessage(QtWarningMsg, "Calling appendChild() on a null node does nothing.");
    const QDomElement added = SerializeXMLAddElement(doc, QDomElement(), QStringLiteral("v"));
    QVERIFY(!added.isNull());
    QCOMPARE(added.tagName(), QStringLiteral("v"));
    QVERIFY(added.parentNode().isNull());
}

void XmlHelpersTest::attributes()
{
    QDomDocument doc;
    QDomElement root = SerializeXMLAddRoot(doc, QStringLiteral("r"));
    SerializeXMLSetAttribute(root, QStringLiteral("name"), QStringLiteral("x\"y"));
    SerializeXMLSetAttribute(root, QStringLiteral("size"), -12);
    QString value = QStringLiteral("stale");
    SerializeXMLGetAttribute(root, QStringLiteral("name"), value);
    QCOMPARE(value, QStringLiteral("x\"y"));
    SerializeXMLGetAttribute(root, QStringLiteral("size"), value);
    QCOMPARE(value, QStringLiteral("-12"));
    SerializeXMLGetAttribute(root, QStringLiteral("absent"), value);
    QCOMPARE(value, QString());

    QDomElement none;
    SerializeXMLSetAttribute(none, QStringLiteral("name"), QStringLiteral("x"));
    SerializeXMLSetAttribute(none, QStringLiteral("size"), 1);
    QVERIFY(none.isNull());
    QVERIFY(!none.hasAttribute(QStringLiteral("name")));
}

void XmlHelpersTest::findNode_data()
{
    QTest::addColumn<QString>("start"); // "document" or an element of the fixture
    QTest::addColumn<QString>("tag");
    QTest::addColumn<QString>("found"); // tag name of the match; empty: null element
    QTest::addColumn<QString>("error");
    const QString none;
    const QString documentMultiple =
        QStringLiteral("SerializeXMLFindNode(QDomDocument, QString): Multiple elements\n");
    QTest::newRow("document counts the root") << "document" << "root" << "root" << none;
    QTest::newRow("document, single") << "document" << "flag" << "flag" << none;
    QTest::newRow("document, none") << "document" << "missing" << none << none;
    QTest::newRow("document, nested b twice, tag not named")
        << "document" << "b" << none << documentMultiple;
    QTest::newRow("document, three c") << "document" << "c" << none << documentMultiple;
    QTest::newRow("start element not counted") << "root" << "root" << none << none;
    QTest::newRow("start element a not counted") << "a" << "a" << none << none;
    QTest::newRow("element, deep match") << "root" << "x" << "x" << none;
    QTest::newRow("element, case-sensitive") << "a" << "Flag" << none << none;
    QTest::newRow("element, nested b twice")
        << "a" << "b" << none << "SerializeXMLFindNode(QDomElement, b): Multiple elements\n";
    QTest::newRow("outer b sees only the inner one") << "outer b" << "b" << "b" << none;
}

void XmlHelpersTest::findNode()
{
    QFETCH(QString, start);
    QFETCH(QString, tag);
    QFETCH(QString, found);
    QFETCH(QString, error);
    const QDomDocument doc = fixture();
    const QDomElement from = start == QLatin1String("document") ? QDomElement()
                                                                  : startElement(doc, start);
    QVERIFY(start == QLatin1String("document") || !from.isNull());
    try {
        const QDomElement match = start == QLatin1String("document")
                                      ? SerializeXMLFindNode(doc, tag)
                                      : SerializeXMLFindNode(from, tag);
        QVERIFY2(error.isEmpty(), "no exception thrown");
        QCOMPARE(match.isNull(), found.isEmpty());
        QCOMPARE(match.tagName(), found);
        if (start == QLatin1String("outer b"))
            QCOMPARE(match.text(), QStringLiteral("inner"));
    } catch (const QString &message) {
        QCOMPARE(message, error);
    }
}

void XmlHelpersTest::findNodes()
{
    const QDomDocument doc = fixture();
    const QDomElement a = startElement(doc, QStringLiteral("a"));
    const QDomNodeList cs = SerializeXMLFindNodes(a, QStringLiteral("c"));
    QCOMPARE(cs.size(), 3);
    QCOMPARE(cs.at(0).toElement().text(), QStringLiteral("one"));
    QCOMPARE(cs.at(1).toElement().text(), QStringLiteral("two"));
    const QDomNodeList bs = SerializeXMLFindNodes(a, QStringLiteral("b"));
    QCOMPARE(bs.size(), 2);
    QCOMPARE(bs.at(1).toElement().text(), QStringLiteral("inner")); // document order
    QCOMPARE(SerializeXMLFindNodes(a, QStringLiteral("a")).size(), 0);
    QCOMPARE(SerializeXMLFindNodes(a, QStringLiteral("missing")).size(), 0);
}

void XmlHelpersTest::findBool_data()
{
    QTest::addColumn<QString>("tag");
    QTest::addColumn<bool>("expected");
    QTest::addColumn<QString>("error");
    QTest::newRow("true") << "flag" << true << QString();
    QTest::newRow("false") << "no" << false << QString();
    QTest::newRow("capitals") << "caps" << false << "Found tag caps, but boolean value is TRUE";
    QTest::newRow("blanks not trimmed")
        << "padded" << false << "Found tag padded, but boolean value is  true ";
    QTest::newRow("empty element") << "empty" << false << "Found tag empty, but boolean value is ";
    QTest::newRow("element first")
        << "nested" << false << "Found tag nested, but boolean value is ";
    QTest::newRow("missing") << "missing" << false << kNotFound;
    QTest::newRow("nested b twice") << "b" << false << kMultipleB;
}

void XmlHelpersTest::findBool()
{
    QFETCH(QString, tag);
    QFETCH(bool, expected);
    QFETCH(QString, error);
    const QDomDocument doc = fixture();
    const QDomElement a = startElement(doc, QStringLiteral("a"));
    // From either starting value, so that an error provably leaves it alone.
    for (const bool before : {false, true}) {
        bool value = before;
        try {
            FindBoolValue(a, tag, value);
            QVERIFY2(error.isEmpty(), "no exception thrown");
            QCOMPARE(value, expected);
        } catch (const QString &message) {
            QCOMPARE(message, error);
            QCOMPARE(value, before);
        }
    }
}

void XmlHelpersTest::findInt_data()
{
    QTest::addColumn<QString>("tag");
    QTest::addColumn<qint32>("expected"); // the output afterwards; it starts at 7
    QTest::addColumn<QString>("error");
    QTest::newRow("number") << "n" << 42 << QString();
    QTest::newRow("smallest") << "low" << std::numeric_limits<qint32>::min() << QString();
    QTest::newRow("past 2147483647") << "big" << 0 << "Found tag big, but int value is 2147483648";
    QTest::newRow("word") << "word" << 0 << "Found tag word, but int value is abc";
    QTest::newRow("empty element") << "empty" << 0 << "Found tag empty, but int value is ";
    QTest::newRow("element first") << "nested" << 0 << "Found tag nested, but int value is ";
    QTest::newRow("missing: untouched") << "missing" << 7 << kNotFound;
    QTest::newRow("nested b twice: untouched") << "b" << 7 << kMultipleB;
}

void XmlHelpersTest::findInt()
{
    QFETCH(QString, tag);
    QFETCH(qint32, expected);
    QFETCH(QString, error);
    const QDomDocument doc = fixture();
    qint32 value = 7;
    try {
        FindIntValue(startElement(doc, QStringLiteral("a")), tag, value);
        QVERIFY2(error.isEmpty(), "no exception thrown");
    } catch (const QString &message) {
        QCOMPARE(message, error);
    }
    QCOMPARE(value, expected);
}

void XmlHelpersTest::findText_data()
{
    QTest::addColumn<QString>("tag");
    QTest::addColumn<QString>("expected"); // the output afterwards; it starts "before"
    QTest::addColumn<QString>("error");
    QTest::newRow("text") << "flag" << "true" << QString();
    QTest::newRow("blanks kept") << "padded" << " true " << QString();
    QTest::newRow("empty element") << "empty" << "" << QString();
    QTest::newRow("element first") << "nested" << "" << QString();
    QTest::newRow("comment first") << "commented" << "" << QString();
    QTest::newRow("missing: untouched") << "missing" << "before" << kNotFound;
    QTest::newRow("nested b twice: untouched") << "b" << "before" << kMultipleB;
    QTest::newRow("three c: untouched")
        << "c" << "before" << "FindTextNode: Tag c has multiple elements";
}

void XmlHelpersTest::findText()
{
    QFETCH(QString, tag);
    QFETCH(QString, expected);
    QFETCH(QString, error);
    const QDomDocument doc = fixture();
    const QDomElement a = startElement(doc, QStringLiteral("a"));
    QString value = QStringLiteral("before");
    try {
        FindTextValue(a, tag, value);
        QVERIFY2(error.isEmpty(), "no exception thrown");
        QCOMPARE(FindTextNode(a, tag).data(), expected);
    } catch (const QString &message) {
        QCOMPARE(message, error);
    }
    QCOMPARE(value, expected);
}

void XmlHelpersTest::findTextValuesAccumulate()
{
    const QDomDocument doc = fixture();
    const QDomElement a = startElement(doc, QStringLiteral("a"));
    QStringList values{QStringLiteral("kept")};
    FindTextValues(a, QStringLiteral("c"), values);
    FindTextValues(a, QStringLiteral("c"), values);
    FindTextValues(a, QStringLiteral("missing"), values);
    FindTextValues(a, QStringLiteral("nested"), values);
    FindTextValues(a, QStringLiteral("b"), values);
    QCOMPARE(values, (QStringList{"kept", "one", "two", "", "one", "two", "", "", "outer",
                                  "inner"}));
}

QTEST_GUILESS_MAIN(XmlHelpersTest)
#include "tst_xmlhelpers.moc"
