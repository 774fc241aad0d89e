// Widget colours for the suite's agents that have a user interface. Kept in
// a library of its own so that agents without one do not link the widgets.
#pragma once

#include <QColor>
#include <QWidget>

// Sets the widget's window text colour in every colour group.
void SetWidgetTextColor(QWidget &widget, const QColor &color);
// Sets the widget's window background colour in every colour group.
void SetWidgetBackgroundColor(QWidget &widget, const QColor &color);
