// The console's manual page and its --help agree: every option of one is
// an option of the other, and so is every command.
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QSet>
#include <QTest>

#include <algorithm>

namespace {

using Names = QSet<QString>;

// The lines of a manual page's section, up to the next section.
QStringList section(const QString &page, const QString &name)
{
    QStringList lines;
    bool inside = false;
    for (const QString &line : page.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String(".SH ")))
            inside = line.mid(4).remove(QLatin1Char('"')) == name;
        else if (inside)
            lines << line;
    }
    return lines;
}

// A roff line as text: macro, font changes, escapes and quotes gone.
QString plain(QString line)
{
    static const QRegularExpression macro(QStringLiteral("^\\.[A-Z]+ ?"));
    static const QRegularExpression font(QStringLiteral("\\\\f[A-Z]"));
    return line.remove(macro).remove(font).replace(QLatin1String("\\-"), QLatin1String("-")).remove(QLatin1Char('"'));
}

// The tag lines of a section's .TP and .TQ items.
QStringList tags(const QStringList &lines)
{
    QStringList found;
    for (qsizetype i = 0; i + 1 < lines.size(); ++i)
        if (lines.at(i) == QLatin1String(".TP") || lines.at(i) == QLatin1String(".TQ"))
            found << plain(lines.at(i + 1));
    return found;
}

Names optionsIn(const QString &text)
{
    static const QRegularExpression option(QStringLiteral("(?<![\\w-])--?[a-z][a-z-]*"));
    Names names;
    for (auto match = option.globalMatch(text); match.hasNext();)
        names << match.next().captured();
    return names;
}

} // namespace

class ConsoleManualTest : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void options();
    void commands();

private:
    QString page;
    QString help;
};

void ConsoleManualTest::initTestCase()
{
    QFile file(QStringLiteral(KESTRID_CONSOLE_MANUAL));
    QVERIFY(file.open(QIODevice::ReadOnly));
    page = QString::fromUtf8(file.readAll());
    QProcess console;
    console.start(QStringLiteral(KESTRID_CONSOLE), {QStringLiteral("--help")});
    QVERIFY(console.waitForFinished(10000));
    QCOMPARE(console.exitCode(), 0);
    help = QString::fromUtf8(console.readAllStandardOutput());
}

void ConsoleManualTest::options()
{
    Names inHelp;
    bool inOptions = false;
    for (const QString &line : help.split(QLatin1Char('\n'))) {
        if (line == QLatin1String("Options:"))
            inOptions = true;
        else if (inOptions && line.trimmed().startsWith(QLatin1Char('-')))
            inHelp += optionsIn(line.trimmed().section(QLatin1String("  "), 0, 0));
    }
    Names inPage;
    for (const QString &tag : tags(section(page, QStringLiteral("OPTIONS"))))
        inPage += optionsIn(tag);
    QVERIFY(inHelp.contains(QStringLiteral("--inventory")));
    QCOMPARE(inPage, inHelp);
}

void ConsoleManualTest::commands()
{
    Names inHelp;
    bool inCommands = false;
    for (const QString &line : help.split(QLatin1Char('\n'))) {
        if (line.startsWith(QLatin1String("Commands")))
            inCommands = true;
        else if (inCommands && !line.startsWith(QLatin1String("  ")))
            inCommands = false;
        else if (inCommands && line.at(2).isLetter())
            inHelp << line.trimmed().section(QLatin1Char(' '), 0, 0);
    }
    Names inPage;
    for (const QString &tag : tags(section(page, QStringLiteral("COMMANDS"))))
        inPage << tag.section(QLatin1Char(' '), 0, 0).remove(QLatin1Char(','));
    QVERIFY(inHelp.contains(QStringLiteral("discover")));
    QCOMPARE(inPage, inHelp);
    // "exit" is quit's other name in both.
    QVERIFY(help.contains(QLatin1String("(also: exit)")));
    const QStringList pageTags = tags(section(page, QStringLiteral("COMMANDS")));
    QVERIFY(std::any_of(pageTags.cbegin(), pageTags.cend(),
                        [](const QString &tag) { return tag.startsWith(QLatin1String("quit")) && tag.endsWith(QLatin1String("exit")); }));
}

QTEST_GUILESS_MAIN(ConsoleManualTest)
#include "tst_consolemanual.moc"
