#pragma once

#include <QLabel>
#include <QString>

namespace kvel {

// A word-wrapped label that never reads its text as rich text: the e-mail pages
// show the collector's messages and printer names in them.
inline QLabel *plainLabel(const QString &text = {}, const char *objectName = nullptr)
{
    auto *label = new QLabel(text);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    if (objectName != nullptr)
        label->setObjectName(QLatin1String(objectName));
    return label;
}

} // namespace kvel
