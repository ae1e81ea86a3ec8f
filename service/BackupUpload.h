#pragma once

#include <QByteArray>
#include <QElapsedTimer>
#include <QJsonObject>
#include <QString>

#include <functional>

class QIODevice;

namespace kvel {

// The one backup file the settings window sends in Base64 chunks before it is
// previewed. Held in memory only, at most 1 MiB, usable for a limited time after it
// began; its bytes are overwritten with zeros whenever it is dropped.
class BackupUpload {
public:
    static constexpr int chunkLimit = 65536;
    static constexpr int sizeLimit = 1048576;

    explicit BackupUpload(qint64 lifetimeMs = 600000);
    ~BackupUpload();
    BackupUpload(const BackupUpload &) = delete;
    BackupUpload &operator=(const BackupUpload &) = delete;

    // Wipes any earlier upload and opens a new one; returns its id.
    QString begin();
    // Throws "invalid-upload" unless params "uploadId" names the open upload and its
    // time has not run out.
    void check(const QJsonObject &params) const;
    // Checks and appends one chunk {"uploadId", "offset", "data"}; returns the bytes
    // received so far, the next chunk's offset.
    qint64 append(const QJsonObject &params);
    // Lends the received bytes to reader as a read-only device, then wipes the upload,
    // whatever reader does.
    void consume(const std::function<void(QIODevice &device)> &reader);
    void wipe();

private:
    qint64 m_lifetimeMs;
    QString m_id;
    QByteArray m_bytes;
    QElapsedTimer m_clock;
};

} // namespace kvel
