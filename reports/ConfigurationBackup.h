#pragma once

#include "base/Error.h"
#include "base/Result.h"

#include <QString>

#include <functional>
#include <memory>

class QIODevice;

namespace kvel {

class Repository;

// The portable configuration backup: the printer list and the polling settings of a
// collector, never credentials, as one compact JSON document
// {"format": "kvel-inkrow", "version": 1, "printers", "settings"} and a line feed.
// An uploaded document is first previewed (checked, normalised and held for review)
// and only the reviewed document can be restored. Main thread only.
class ConfigurationBackup {
public:
    // Asked for every printer a restore would add; an Error refuses the restore.
    using PrinterGuard = std::function<Result<Json>(const Json &printer)>;
    using Done = std::function<void(Result<Json>)>;

    explicit ConfigurationBackup(Repository &repository, PrinterGuard guard = {});
    // A restore still running is answered "stopped" and imports nothing.
    ~ConfigurationBackup();
    ConfigurationBackup(const ConfigurationBackup &) = delete;
    ConfigurationBackup &operator=(const ConfigurationBackup &) = delete;

    // Streams the document into device: {"printers", "bytes"}.
    Result<Json> exportTo(QIODevice &device);
    // Checks an uploaded document (at most 1 MiB) and holds it for review:
    // {"previewId", "count", "names", "shown", "sha256", "credentialsIncluded": false}.
    Result<Json> preview(QIODevice &device);
    // Up to 50 "name · host" entries of the reviewed document from offset.
    Result<Json> page(const QString &previewId, int offset);
    // params {"previewId", "preferences" (restore the settings too)}: adds the reviewed
    // printers with new ids in one transaction, skipping those whose address and port
    // are already stored; done gets {"added", "skipped"}. The printers are checked in
    // short steps of the event loop, so done comes later, except for a refused
    // request, which is answered at once. One restore at a time; the review is
    // taken by it and given back when it fails.
    void restore(const Json &params, Done done);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// Two backup printers with the same key are one printer: the canonical address text
// (or the case-folded host name) and the port.
QString backupPrinterKey(const Json &config);

} // namespace kvel
