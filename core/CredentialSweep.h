#pragma once

#include "base/Result.h"

#include <QJsonObject>

namespace kvel {

class CredentialStore;
class Repository;

// At start-up, while the data directory is held: printer secrets left behind by an
// interrupted save or removal (pending in the repository and named by no printer)
// are removed, then the files of every removed secret and of interrupted writes.
// Only printer references are ever removed; other secrets stay as they are.
// Result: {"secrets": printer secrets removed, "files": leftovers swept}.
Result<QJsonObject> sweepCredentials(Repository &repository, CredentialStore &credentials);

} // namespace kvel
