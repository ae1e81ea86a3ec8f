#pragma once

#include "base/Result.h"

#include <QJsonObject>
#include <QString>

namespace kvel {

// The exclusive hold on one data directory: "collector.lock" kept open under an
// exclusive flock for as long as this object lives. Owners keep it behind a
// unique pointer and replace it by a fresh object to let the directory go.
class DataOwnership {
public:
    DataOwnership() = default;
    ~DataOwnership();
    DataOwnership(const DataOwnership &) = delete;
    DataOwnership &operator=(const DataOwnership &) = delete;

    // {"directory": canonical data directory}; creates the directory when missing.
    Result<QJsonObject> acquire(const QString &dir);
    QString directory() const { return m_directory; }

private:
    QString m_directory;
    int m_lock = -1;
};

} // namespace kvel
