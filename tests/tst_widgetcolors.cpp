// Widget colours: one role set in every colour group, the others kept.
#include "Common/widgetcolors.h"

#include <QApplication>
#include <QTest>

class WidgetColorsTest : public QObject
{
    Q_OBJECT

public:
    // Before the application object exists: no display is needed.
    static void initMain() { qputenv("QT_QPA_PLATFORM", "offscreen"); }

private slots:
    void setsOneRole_data();
    void setsOneRole();
};

using Setter = void (*)(QWidget &, const QColor &);
Q_DECLARE_METATYPE(Setter)
Q_DECLARE_METATYPE(QPalette::ColorRole)

void WidgetColorsTest::setsOneRole_data()
{
    QTest::addColumn<Setter>("setter");
    QTest::addColumn<QPalette::ColorRole>("role");
    QTest::addColumn<QPalette::ColorRole>("other");
    QTest::newRow("text") << Setter(&SetWidgetTextColor) << QPalette::WindowText
                          << QPalette::Window;
    QTest::newRow("background") << Setter(&SetWidgetBackgroundColor) << QPalette::Window
                                << QPalette::WindowText;
}

void WidgetColorsTest::setsOneRole()
{
    QFETCH(Setter, setter);
    QFETCH(QPalette::ColorRole, role);
    QFETCH(QPalette::ColorRole, other);
    QWidget widget;
    const QPalette before = widget.palette();
    const QColor color(12, 34, 56);
    setter(widget, color);
    for (const QPalette::ColorGroup group :
         {QPalette::Active, QPalette::Inactive, QPalette::Disabled}) {
        QCOMPARE(widget.palette().color(group, role), color);
        QCOMPARE(widget.palette().color(group, other), before.color(group, other));
        QCOMPARE(widget.palette().color(group, QPalette::Base),
                 before.color(group, QPalette::Base));
    }
}

QTEST_MAIN(WidgetColorsTest)
#include "tst_widgetcolors.moc"
