#pragma once

#include <QJsonObject>

namespace kvel {

// {"platform", "architecture", "qtVersion", "modules"}: the process and the
// modules loaded into it, in the order the dynamic loader lists them.
QJsonObject describeRuntime();

// The whole "--runtime-info" document: describeRuntime plus the linked library
// versions and the protocol, storage and application versions.
QJsonObject runtimeInformation();

} // namespace kvel
