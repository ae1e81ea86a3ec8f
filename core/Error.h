#pragma once

#include <QJsonObject>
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
