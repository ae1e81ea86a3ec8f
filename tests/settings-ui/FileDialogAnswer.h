#pragma once

#include <QApplication>
#include <QFileDialog>
#include <QFileInfo>
#include <QLineEdit>
#include <QTimer>

#include <memory>

namespace kvel::test {

// What a file dialog showed before it was answered.
struct SeenFileDialog {
    QWidget *parent = nullptr;
    QString title;
    QStringList selected;  // the file name offered, in the dialog's folder
    QStringList filters;
    bool seen = false;
};

// Answers the next file dialog as a user would: chooses path (goes to its folder,
// types its name, presses the accept button), or cancels when path is empty. The
// user already agreed to replace an existing file.
// It waits until the dialog is the active window: once its name field has focus the
// dialog keeps what is typed there, whereas selectFile() leaves a focused field
// alone, and whether the focus came before the answer would depend on timing.
inline std::shared_ptr<SeenFileDialog> answerFileDialog(const QString &path)
{
    auto seen = std::make_shared<SeenFileDialog>();
    auto *timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, path, seen] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (dialog == nullptr || !dialog->isActiveWindow())
            return;
        *seen = {dialog->parentWidget(), dialog->windowTitle(), dialog->selectedFiles(), dialog->nameFilters(), true};
        timer->deleteLater();
        if (path.isEmpty()) {
            dialog->reject();
            return;
        }
        const QFileInfo chosen(path);
        dialog->setOption(QFileDialog::DontConfirmOverwrite);
        dialog->setDirectory(chosen.absolutePath());
        dialog->findChild<QLineEdit *>(QStringLiteral("fileNameEdit"))->setText(chosen.fileName());
        static_cast<QDialog *>(dialog)->accept();  // QFileDialog::accept, as the accept button
    });
    timer->start();
    return seen;
}

} // namespace kvel::test
