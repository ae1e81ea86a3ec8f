#pragma once

#include <QByteArray>
#include <QJsonObject>

namespace kvel {

// Parses a stored JSON column or file as one object; anything else is
// "corrupt-data" / "Invalid stored record".
QJsonObject parseStoredObject(const QByteArray &bytes);

// The compact UTF-8 form in which records are stored.
QByteArray compactJson(const QJsonObject &object);

} // namespace kvel
