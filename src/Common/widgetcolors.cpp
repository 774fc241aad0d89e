// Widget colours: one palette role changed, the rest of the palette kept.
#include "widgetcolors.h"

#include <QPalette>

namespace {
void setRoleColor(QWidget &widget, QPalette::ColorRole role, const QColor &color)
{
    QPalette palette = widget.palette();
    palette.setColor(role, color); // all colour groups at once
    widget.setPalette(palette);
}
} // namespace

void SetWidgetTextColor(QWidget &widget, const QColor &color)
{
    setRoleColor(widget, QPalette::WindowText, color);
}

void SetWidgetBackgroundColor(QWidget &widget, const QColor &color)
{
    setRoleColor(widget, QPalette::Window, color);
}
