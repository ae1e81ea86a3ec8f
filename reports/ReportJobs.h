#pragma once

#include "base/Error.h"
#include "base/Result.h"

#include <QByteArray>
#include <QObject>
#include <QString>

#include <memory>

namespace kvel {

// The collector's report and export work: one job at a time on a worker thread, its
// output kept in a private workspace (see ReportWorkspace.h) until the settings
// window has read it.
// Every caller sees a job as its state {"jobId", "kind", "status", "result"}. Lives
// on the main thread; every operation runs there.
class ReportJobs : public QObject {
    Q_OBJECT

public:
    struct Timing {
        int idleCheckMs = 60000;
        qint64 idleLimitMs = 600000; // a job nobody looked up for longer is forgotten
    };

    explicit ReportJobs(const QString &databasePath, QObject *parent = nullptr);
    ReportJobs(const QString &databasePath, Timing timing, QObject *parent = nullptr);
    // Cancels a running job and waits for its thread.
    ~ReportJobs() override;

    // kind "fleet", "report", "history", "usage-csv" (CSV files) or "usage" (pages).
    Result<Json> start(const QString &kind, const Json &filters);
    Result<Json> state(const QString &jobId);
    // Up to limit (1..65536) bytes of a finished export from offset, in Base64.
    Result<Json> read(const QString &jobId, qint64 offset, int limit);
    // A page of 50 rows of a finished "usage" job from the decimal row offset cursor.
    Result<Json> page(const QString &jobId, const QString &cursor);
    Result<Json> cancel(const QString &jobId);
    // Makes a backup document (at most 1 MiB) the file of a finished "backup" job.
    Result<Json> storeBackup(const QByteArray &bytes);
    // Cancels the job, waits for its thread without a limit and removes its output.
    void stop();

Q_SIGNALS:
    // Once per started job, when its result has been taken over.
    void changed(const kvel::Json &state);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace kvel
