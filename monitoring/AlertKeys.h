#pragma once

#include <QJsonArray>
#include <QJsonObject>

namespace kvel {

// The alert keys of a printer after one snapshot: {"keys": sorted keys, "fresh":
// messages of keys that were not among previousKeys}. Conditions the snapshot
// cannot observe keep their previous keys.
QJsonObject evaluateAlerts(const QJsonArray &previousKeys, const QJsonObject &snapshot, int lowTonerPercent);

} // namespace kvel
