#pragma once

#include <QColor>
#include <QIcon>
#include <QString>

class QFormLayout;
class QScrollArea;
class QWidget;

namespace kvel {

// One form layout for every page: labels left in a column at least labelWidth wide.
// Rows added afterwards keep their own width.
void styleForm(QFormLayout *form, int labelWidth);
// The pages' one scroll area: frameless, its content resized with it, and no Tab stop.
QScrollArea *framelessScrollArea(QWidget *content);

// Palette, style sheet and sidebar icons of the current colour scheme for a
// top-level window, which is themed again whenever the scheme changes.
void applyTheme(QWidget *window);

// The current scheme's colour for a light design colour such as "#243247".
QColor themedColour(const char *name);
// A style sheet written in light colours, rewritten for the current scheme.
QString themedStyleSheet(QString sheet);
// The colour of focus rings in the current scheme, for views that paint their own.
QColor focusColour();
// Sidebar icon 0 to 5 (5 and above: settings); an invalid colour draws it in the
// sidebar's own colour.
QIcon navigationIcon(int index, QColor colour);

} // namespace kvel
