/*
 * Binds the backup.* request methods: exporting the configuration as a stored report download,
 * receiving an upload in chunks, previewing it page by page, restoring, and cancelling an
 * unfinished upload. An upload runs in order: begin, then chunk calls with growing offsets, then
 * preview. Preview consumes and wipes the uploaded bytes, and page reads the previewed content by
 * its previewId. Begin, preview and restore first check the client's generation and pass the busy
 * gate over registration, while chunk relies on the upload's own id and lifetime check.
 */
#include "service/ReportMethods.h"

#include "core/Repository.h"
#include "monitoring/Monitor.h"
#include "reports/ConfigurationBackup.h"
#include "reports/ReportJobs.h"
#include "service/BackupUpload.h"
#include "service/RequestRules.h"

#include <QBuffer>

namespace kvel {
namespace {

// Exports into an in-memory buffer and hands its bytes to the report jobs, whose stored-backup
// answer is returned. A buffer that will not open stops with write-failed before anything is
// exported.
QJsonObject download(const BackupMethodContext &c)
{
    QBuffer buffer;
    if (!buffer.open(QIODevice::WriteOnly))
        throw Error{QStringLiteral("write-failed"), QStringLiteral("Backup could not start")};
    // unwrap turns a failed export into the thrown error before anything is stored.
    unwrap(c.backup.exportTo(buffer));
    return unwrap(c.jobs.storeBackup(buffer.data()));
}

// Opens a new upload, which wipes any earlier one, and tells the client its id and the per-chunk
// and total byte limits it has to keep to.
QJsonObject begin(const BackupMethodContext &c, const QJsonObject &params)
{
    checkGeneration(params, c.local.cloudStore);
    passBusyGate(c.local.registration);
    return {{QStringLiteral("uploadId"), c.upload.begin()},
            {QStringLiteral("chunkLimit"), BackupUpload::chunkLimit},
            {QStringLiteral("sizeLimit"), BackupUpload::sizeLimit}};
}

QJsonObject preview(const BackupMethodContext &c, const QJsonObject &params)
{
    checkGeneration(params, c.local.cloudStore);
    passBusyGate(c.local.registration);
    // The uploadId must name the open upload, and its time must not have run out, before its bytes
    // are read.
    c.upload.check(params);
    Result<Json> reviewed = Json();
    // consume wipes the bytes after the preview reads them, even if preview throws. A second
    // preview of the same upload then fails the check above.
    c.upload.consume([&](QIODevice &device) { reviewed = c.backup.preview(device); });
    return unwrap(std::move(reviewed));
}

// After a restore the fleet is polled again under the restored settings.
QJsonObject restored(const BackupMethodContext &c, Result<Json> imported)
{
    // A failed import is thrown here, before the monitor or the windows are touched.
    const QJsonObject result = unwrap(std::move(imported));
    const QJsonObject settings = unwrap(c.local.repository.settings());
    // A missing intervalSeconds falls back to 1800, and seconds become milliseconds: 1800 gives
    // 1800000.
    c.local.monitor.setInterval(int(settings.value(QLatin1String("intervalSeconds")).toInteger(1800) * 1000));
    c.local.monitor.refresh(QString());
    c.local.server.notify(QStringLiteral("printers.changed"), {});
    c.local.server.notify(QStringLiteral("settings.changed"), {});
    return result;
}

// Answered when the restore ends: the collector serves other requests meanwhile.
void restore(const BackupMethodContext &c, const QJsonObject &params, Reply reply)
{
    checkGeneration(params, c.local.cloudStore);
    passBusyGate(c.local.registration);
    // The reply is sent from the restore's completion. Anything thrown while applying the restored
    // settings is turned into a reply by resultOf, with the internal error as its fallback.
    c.backup.restore(params, [c, reply](Result<Json> imported) {
        reply(resultOf(Error{QStringLiteral("internal"), QStringLiteral("Collector operation failed")},
                       [&] { return restored(c, std::move(imported)); }));
    });
}

} // namespace

void bindBackupMethods(const LocalMethodRegistry &registry, const BackupMethodContext &context)
{
    registry.simple(QStringLiteral("backup.download"), [context](const QJsonObject &) { return download(context); });
    registry.simple(QStringLiteral("backup.begin"),
                    [context](const QJsonObject &params) { return begin(context, params); });
    registry.simple(QStringLiteral("backup.chunk"), [context](const QJsonObject &params) {
        return QJsonObject{{QStringLiteral("offset"), context.upload.append(params)}};
    });
    registry.simple(QStringLiteral("backup.preview"),
                    [context](const QJsonObject &params) { return preview(context, params); });
    registry.simple(QStringLiteral("backup.page"), [context](const QJsonObject &params) {
        // offset must be an integer from 0 to 1000, as readBoundedInteger allows.
        const qint64 offset = readBoundedInteger(params.value(QLatin1String("offset")), 0, 1000);
        return unwrap(context.backup.page(params.value(QLatin1String("previewId")).toString(), int(offset)));
    });
    registry.method(QStringLiteral("backup.restore"),
                    [context](const QJsonObject &params, Reply reply) { restore(context, params, std::move(reply)); });
    registry.simple(QStringLiteral("backup.cancel"), [context](const QJsonObject &) {
        // Drops an unfinished upload at once instead of waiting for its lifetime to run out.
        context.upload.wipe();
        return QJsonObject{};
    });
}

} // namespace kvel
