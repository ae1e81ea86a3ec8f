#pragma once

#include <QByteArray>
#include <QList>
#include <QStringList>

#include <optional>

namespace kvel::test {

// The rows of a CSV file as Python's csv module reads it (UTF-8, newline=''), so the
// files are checked by a reader that is not ours. Empty when Python refuses the file.
std::optional<QList<QStringList>> readCsvWithPython(const QByteArray &bytes);

} // namespace kvel::test
