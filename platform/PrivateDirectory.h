#pragma once

#include "base/Result.h"

#include <QJsonObject>
#include <QString>

namespace kvel {

// The one error of every ownership and peer check ("already-running" aside).
Error ownershipError();

// Turns a requested data directory into its canonical form (canonical parent plus
// the last component as written), refusing symbolic links on the way. With create
// a missing directory is made owner-only; an existing one is only verified.
// Result: {"directory": canonical data directory}.
Result<QJsonObject> ensurePrivateDirectory(const QString &dir, bool create);

// A file inside the data directory that a store is about to open: absent, or a
// regular single-link file of the current user that nobody else may access.
Result<QJsonObject> verifyPrivateFile(const QString &path);

} // namespace kvel
