/*
 * Runs one report job at a time on a worker thread, and stores configuration backups directly on
 * the caller's thread. start checks the kind, begin clears the previous job and creates a fresh
 * workspace, and runJob runs on a QThread and posts its outcome back to finish. finish joins the
 * thread, records the result and emits changed. Clients then poll state, read base64 chunks of the
 * export file or page usage rows; each lookup refreshes the last access time, and the idle timer
 * stops and clears a job left untouched too long. Cancellation reaches the worker through a shared
 * atomic flag.
 */
#include "reports/ReportJobs.h"

#include "reports/CsvReport.h"
#include "reports/ReportWorkspace.h"
#include "reports/Usage.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QFile>
#include <QPointer>
#include <QSaveFile>
#include <QTemporaryDir>
#include <QThread>
#include <QTimer>
#include <QUuid>

#include <atomic>

namespace kvel {
namespace {

// 1 MiB, the size named in the backup error message.
constexpr qint64 backupLimit = 1048576;
// Used both as the hashing block size and as the largest chunk read may return.
constexpr int maxChunk = 65536;
constexpr int usagePageRows = 50;

using CancelFlag = std::shared_ptr<std::atomic<bool>>;

Error notFound()
{
    return Error{QStringLiteral("not-found"), QStringLiteral("Report is no longer available")};
}

Error readFailed()
{
    return Error{QStringLiteral("read-failed"), QStringLiteral("Export could not be read")};
}

Error exportCancelled()
{
    return Error{QStringLiteral("cancelled"), QStringLiteral("Export cancelled")};
}

// "usage-csv" is the CSV form of usage; exportCsv passes it to writeReport as "usage", while plain
// "usage" is paged in memory.
bool isCsvKind(const QString &kind)
{
    return kind == QLatin1String("fleet") || kind == QLatin1String("report") || kind == QLatin1String("history")
        || kind == QLatin1String("usage-csv");
}

// Checks the flag before each 64 KiB block; an empty block with an error is a read failure, and an
// empty block without one ends the loop.
QString fileSha256(const QString &path, const std::atomic<bool> &cancelled)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        throw readFailed();
    QCryptographicHash hash(QCryptographicHash::Sha256);
    while (!file.atEnd()) {
        if (cancelled)
            throw exportCancelled();
        const QByteArray block = file.read(maxChunk);
        if (block.isEmpty() && file.error() != QFileDevice::NoError)
            throw readFailed();
        if (block.isEmpty())
            break;
        hash.addData(block);
    }
    return QString::fromLatin1(hash.result().toHex());
}

// A CSV export into the workspace file, committed only when complete.
Json exportCsv(const ReportSource &source, const QString &kind, const Json &filters, const QString &outputPath,
               const std::atomic<bool> &cancelled)
{
    // QSaveFile writes to a temporary file and replaces outputPath only on commit, so a throw
    // before commit leaves no partial export.
    QSaveFile file(outputPath);
    if (!file.open(QIODevice::WriteOnly))
        throw Error{QStringLiteral("write-failed"), QStringLiteral("Export could not be created")};
    Json written = unwrap(
        writeReport(source, kind == QLatin1String("usage-csv") ? QStringLiteral("usage") : kind, filters, file));
    // Checked after writing, so a cancellation during the write never commits.
    if (cancelled)
        throw exportCancelled();
    if (!file.commit())
        throw Error{QStringLiteral("write-failed"), QStringLiteral("Export could not be completed")};
    // The digest is taken over the committed file at its final path.
    written.insert(QStringLiteral("sha256"), fileSha256(outputPath, cancelled));
    return written;
}

} // namespace

struct ReportJobs::Impl {
    Impl(ReportJobs *object, QString path, Timing timingValues)
        : owner(object)
        , databasePath(std::move(path))
        , workFolder(reportWorkFolder(databasePath))
        , timing(timingValues)
    {
        clock.start();
        idleTimer.setInterval(timing.idleCheckMs);
        // With owner as the context, expireIdle runs on the owner's thread, the same thread as the
        // other job methods.
        QObject::connect(&idleTimer, &QTimer::timeout, owner, [this] { expireIdle(); });
    }

    // Every argument is taken by value, because this runs on the worker thread after start has
    // returned.
    static void runJob(QPointer<ReportJobs> owner, QString jobId, ReportSource source, QString outputPath,
                       QString kind, Json filters, CancelFlag cancelled);
    void begin(const QString &newKind, const Json &newParams);
    void finish(const QString &finishedJobId, Result<Json> outcome, std::shared_ptr<Usage> jobUsage);
    void lookup(const QString &id);
    void stopJob();
    void expireIdle();
    Json stateObject() const
    {
        return {{QStringLiteral("jobId"), jobId},
                {QStringLiteral("kind"), kind},
                {QStringLiteral("status"), status},
                {QStringLiteral("result"), result}};
    }
    bool workerRunning() const { return worker && worker->isRunning(); }

    ReportJobs *owner;
    QString databasePath;
    QString workFolder;
    QString jobId;
    QString kind;
    QString status = QStringLiteral("idle");
    QString outputPath;
    Json params;
    Json result;
    // Milliseconds of clock at the last start or lookup; expireIdle compares against it.
    qint64 lastAccess = 0;
    std::unique_ptr<QTemporaryDir> workspace;
    std::unique_ptr<QThread> worker;
    CancelFlag cancelled;
    // Holds a finished usage job's Usage so that page can serve later pages.
    std::shared_ptr<Usage> usage;
    QTimer idleTimer;
    // Set while a started job's result has not been taken over, so that a cancelled
    // job still ends with its one "changed" before another job may begin.
    bool awaitingResult = false;
    Timing timing;
    QElapsedTimer clock;
};

void ReportJobs::Impl::runJob(QPointer<ReportJobs> owner, QString jobId, ReportSource source, QString outputPath,
                              QString kind, Json filters, CancelFlag cancelled)
{
    std::shared_ptr<Usage> usage;
    // A usage job computes its first page on the worker and keeps the Usage; every other kind
    // writes the CSV export.
    Result<Json> outcome = resultOf(reportStorageError(), [&] {
        if (kind == QLatin1String("usage")) {
            usage = std::make_shared<Usage>(source.databasePath, source.cancelled, source.workFolder);
            return unwrap(usage->page(filters, QString(), usagePageRows));
        }
        return exportCsv(source, kind, filters, outputPath, *cancelled);
    });
    // A failed job hands no Usage to finish.
    if (isError(outcome))
        usage.reset();
    // The object joins this thread before it goes, so it is still there to post to;
    // a posted call that it does not live to see is dropped with it.
    if (owner) {
        ReportJobs *receiver = owner.data();
        QMetaObject::invokeMethod(
            receiver,
            [receiver, jobId, outcome = std::move(outcome), usage = std::move(usage)]() mutable {
                receiver->d->finish(jobId, std::move(outcome), std::move(usage));
            },
            Qt::QueuedConnection);
    }
}

void ReportJobs::Impl::begin(const QString &newKind, const Json &newParams)
{
    // Busy while a job runs, its thread is alive, or its posted result has not yet reached finish.
    if (status == QLatin1String("running") || workerRunning() || awaitingResult)
        throw Error{QStringLiteral("busy"), QStringLiteral("A report is already running")};
    // Stops and cleans up any earlier job before its workspace is replaced.
    stopJob();
    workspace.reset();
    auto created = makeReportWorkspace(workFolder);
    if (!created)
        throw Error{QStringLiteral("storage"), QStringLiteral("Cannot create report workspace")};
    workspace = std::move(created);
    outputPath = workspace->filePath(QStringLiteral("export"));
    // Id128 gives 32 hex digits without braces or dashes.
    jobId = QUuid::createUuid().toString(QUuid::Id128);
    kind = newKind;
    params = newParams;
    status = QStringLiteral("running");
    result = {};
    // A fresh flag per job, so setting an old job's flag never touches the new one.
    cancelled = std::make_shared<std::atomic<bool>>(false);
    lastAccess = clock.elapsed();
    idleTimer.start();
}

void ReportJobs::Impl::finish(const QString &finishedJobId, Result<Json> outcome, std::shared_ptr<Usage> jobUsage)
{
    // A result posted by an earlier job arrives with another id and is ignored.
    if (finishedJobId != jobId)
        return;
    // The result was the thread's last work: join it, so the next job may begin.
    if (worker) {
        worker->wait();
        worker.reset();
    }
    awaitingResult = false;
    // A cancel request overrides even a successful outcome.
    if (cancelled && *cancelled)
        outcome = Error{QStringLiteral("cancelled"), QStringLiteral("Report cancelled")};
    if (!isError(outcome)) {
        status = QStringLiteral("ready");
        result = std::get<Json>(outcome);
        usage = std::move(jobUsage);
    } else {
        const Error &error = errorOf(outcome);
        status = error.code == QLatin1String("cancelled") ? QStringLiteral("cancelled") : QStringLiteral("failed");
        result = {{QStringLiteral("code"), error.code}, {QStringLiteral("message"), error.message}};
        // Removes a partial or unwanted export file so it cannot be read later.
        QFile::remove(outputPath);
    }
    emit owner->changed(stateObject());
}

void ReportJobs::Impl::lookup(const QString &id)
{
    // An empty jobId means no job has started or the last one has expired.
    if (jobId.isEmpty() || id != jobId)
        throw notFound();
    lastAccess = clock.elapsed();
}

void ReportJobs::Impl::stopJob()
{
    if (cancelled)
        *cancelled = true;
    if (worker) {
        worker->wait();
        worker.reset();
    }
    // The thread has ended: a result it posted is either dropped or finds the flag set.
    awaitingResult = false;
    usage.reset();
    if (workspace)
        QFile::remove(outputPath);
    // Callers that reuse the state afterwards set their own status, as begin and expireIdle do.
    status = QStringLiteral("cancelled");
}

void ReportJobs::Impl::expireIdle()
{
    // Exactly at the limit still counts as active.
    if (clock.elapsed() - lastAccess <= timing.idleLimitMs)
        return;
    stopJob();
    jobId.clear();
    status = QStringLiteral("idle");
    workspace.reset();
    idleTimer.stop();
}

ReportJobs::ReportJobs(const QString &databasePath, QObject *parent)
    : ReportJobs(databasePath, Timing{}, parent)
{
}

ReportJobs::ReportJobs(const QString &databasePath, Timing timing, QObject *parent)
    : QObject(parent)
    , d(std::make_unique<Impl>(this, databasePath, timing))
{
}

ReportJobs::~ReportJobs()
{
    // stopJob joins the worker first, so runJob cannot touch this object while it is being
    // destroyed.
    d->stopJob();
    d->workspace.reset();
}

Result<Json> ReportJobs::start(const QString &kind, const Json &filters)
{
    return resultOf(reportStorageError(), [&] {
        if (!isCsvKind(kind) && kind != QLatin1String("usage"))
            throw Error{QStringLiteral("invalid-input"), QStringLiteral("Invalid report kind")};
        d->begin(kind, filters);
        const CancelFlag flag = d->cancelled;
        // The worker sees cancellation only through this callback and the flag, never through this
        // object.
        const ReportSource source{d->databasePath, [flag] { return flag->load(); }, d->workspace->path()};
        d->worker.reset(QThread::create(&Impl::runJob, QPointer<ReportJobs>(this), d->jobId, source, d->outputPath,
                                        kind, filters, flag));
        // Set before the thread starts, so a begin call arriving before the result is posted is
        // refused.
        d->awaitingResult = true;
        d->worker->start();
        return d->stateObject();
    });
}

Result<Json> ReportJobs::state(const QString &jobId)
{
    return resultOf(reportStorageError(), [&] {
        d->lookup(jobId);
        return d->stateObject();
    });
}

Result<Json> ReportJobs::read(const QString &jobId, qint64 offset, int limit)
{
    return resultOf(reportStorageError(), [&] {
        d->lookup(jobId);
        // A usage job has no export file; a backup job is readable like a CSV export.
        if (d->status != QLatin1String("ready") || d->kind == QLatin1String("usage"))
            throw Error{QStringLiteral("not-ready"), QStringLiteral("Export is not ready")};
        if (offset < 0 || limit < 1 || limit > maxChunk)
            throw Error{QStringLiteral("invalid-input"), QStringLiteral("Invalid export chunk")};
        QFile file(d->outputPath);
        // An offset past the end fails; an offset equal to the size returns empty data with eof
        // true.
        if (!file.open(QIODevice::ReadOnly) || file.size() < offset || !file.seek(offset))
            throw readFailed();
        const QByteArray bytes = file.read(limit);
        if (file.error() != QFileDevice::NoError)
            throw readFailed();
        // For example, a 100000-byte file read at offset 65536 with limit 65536 yields 34464
        // bytes, nextOffset 100000, and eof true.
        const qint64 next = offset + bytes.size();
        return Json{{QStringLiteral("data"), QString::fromLatin1(bytes.toBase64())},
                    {QStringLiteral("offset"), offset},
                    {QStringLiteral("nextOffset"), next},
                    {QStringLiteral("eof"), next >= file.size()},
                    {QStringLiteral("total"), file.size()}};
    });
}

Result<Json> ReportJobs::page(const QString &jobId, const QString &cursor)
{
    return resultOf(reportStorageError(), [&] {
        d->lookup(jobId);
        if (d->status != QLatin1String("ready") || !d->usage)
            throw Error{QStringLiteral("not-ready"), QStringLiteral("Usage report is not ready")};
        return unwrap(d->usage->page(d->params, cursor, usagePageRows));
    });
}

Result<Json> ReportJobs::cancel(const QString &jobId)
{
    return resultOf(reportStorageError(), [&] {
        d->lookup(jobId);
        if (d->cancelled)
            *d->cancelled = true;
        d->status = QStringLiteral("cancelled");
        // While the worker still runs, cleanup is left to finish, which turns the outcome into a
        // cancelled error and emits changed.
        if (!d->workerRunning()) {
            d->usage.reset();
            QFile::remove(d->outputPath);
        }
        return d->stateObject();
    });
}

Result<Json> ReportJobs::storeBackup(const QByteArray &bytes)
{
    return resultOf(reportStorageError(), [&] {
        if (bytes.size() > backupLimit)
            throw Error{QStringLiteral("size-limit"), QStringLiteral("Configuration backup exceeds 1 MiB")};
        // begin throws busy when a job is running, so a backup never replaces a running report.
        d->begin(QStringLiteral("backup"), {});
        QSaveFile file(d->outputPath);
        // A write that is short, or a commit that fails, leaves the status failed and discards the
        // temporary file.
        if (!file.open(QIODevice::WriteOnly) || file.write(bytes) != bytes.size() || !file.commit()) {
            d->status = QStringLiteral("failed");
            throw Error{QStringLiteral("write-failed"), QStringLiteral("Backup could not be completed")};
        }
        d->status = QStringLiteral("ready");
        d->result = {{QStringLiteral("bytes"), bytes.size()},
                     {QStringLiteral("sha256"),
                      QString::fromLatin1(QCryptographicHash::hash(bytes, QCryptographicHash::Sha256).toHex())}};
        return d->stateObject();
    });
}

void ReportJobs::stop()
{
    // This joins any running worker, so the call blocks until the report thread ends.
    d->stopJob();
}

} // namespace kvel
