#pragma once

#include <QMessageBox>
#include <QString>

class QWidget;

namespace kvel {

// The platform's modal question box, waiting for the answer inside the call. Its
// text is always plain: it quotes printer names and ids from the cloud server,
// which Qt would otherwise render as HTML when they look like it. NoButton when
// the parent went away while the box was open.
QMessageBox::StandardButton askQuestion(QWidget *parent, const QString &title, const QString &text,
                                        QMessageBox::StandardButtons buttons,
                                        QMessageBox::StandardButton defaultButton = QMessageBox::NoButton);

} // namespace kvel
