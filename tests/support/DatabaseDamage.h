#pragma once

#include <QByteArray>
#include <QString>

namespace kvel::test {

// Overwrites the first bytes of the root page of one index of a closed database
// file with fixed pseudo-random bytes, as a failing disk would. False when the
// index is not found or the file cannot be written.
bool damageIndexPage(const QString &path, const QString &indexName, int bytes = 200);

// SHA-256 of a file's bytes, to show that nothing wrote to it.
QByteArray fileDigest(const QString &path);

} // namespace kvel::test
