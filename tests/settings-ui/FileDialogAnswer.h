#pragma once

#include <QApplication>
#include <QFileDialog>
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

// Answers the next file dialog once it shows: chooses path, or cancels when path
// is empty. The user already agreed to replace an existing file.
inline std::shared_ptr<SeenFileDialog> answerFileDialog(const QString &path)
{
    auto seen = std::make_shared<SeenFileDialog>();
    auto *timer = new QTimer;
    timer->setInterval(10);
    QObject::connect(timer, &QTimer::timeout, timer, [timer, path, seen] {
        auto *dialog = qobject_cast<QFileDialog *>(QApplication::activeModalWidget());
        if (dialog == nullptr)
            return;
        *seen = {dialog->parentWidget(), dialog->windowTitle(), dialog->selectedFiles(), dialog->nameFilters(), true};
        if (path.isEmpty()) {
            dialog->reject();
        } else {
            dialog->setOption(QFileDialog::DontConfirmOverwrite);
            dialog->selectFile(path);
            static_cast<QDialog *>(dialog)->accept();  // QFileDialog::accept, as the Save button
        }
        timer->deleteLater();
    });
    timer->start();
    return seen;
}

} // namespace kvel::test
