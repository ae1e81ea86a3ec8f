#pragma once

#include <QJsonObject>
#include <QStringView>

#include <initializer_list>

namespace kvel {

// True when every key of the object is one of the allowed keys (missing keys are fine;
// the caller checks each value it needs).
bool hasOnlyKeys(const QJsonObject &object, std::initializer_list<QStringView> allowed);

} // namespace kvel
