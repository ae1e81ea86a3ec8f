#pragma once

#include <QJsonObject>
#include <QMetaType>
#include <QString>

namespace kvel {

// The one exception type that crosses a component boundary; thrown by value.
struct Error {
    QString code;
    QString message;

    bool operator==(const Error &) const = default;
};

// The record type that signals and local events carry.
using Json = QJsonObject;

} // namespace kvel

// Declared here, once, so that every test table and queued signal sees it before first use.
Q_DECLARE_METATYPE(kvel::Error)
