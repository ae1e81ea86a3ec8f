#include "settings-ui/QuestionBox.h"

#include <QPointer>

namespace kvel {

QMessageBox::StandardButton askQuestion(QWidget *parent, const QString &title, const QString &text,
                                        QMessageBox::StandardButtons buttons, QMessageBox::StandardButton defaultButton)
{
    // On the heap: a parent destroyed while the box waits deletes it with its children.
    QPointer<QMessageBox> box = new QMessageBox(QMessageBox::Question, title, text, buttons, parent);
    box->setTextFormat(Qt::PlainText);
    box->setDefaultButton(defaultButton);
    const int answer = box->exec();
    if (box.isNull())
        return QMessageBox::NoButton;
    delete box.data();
    return QMessageBox::StandardButton(answer);
}

} // namespace kvel
