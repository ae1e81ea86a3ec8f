/*
 * Exports the stored printers and settings as one capped JSON document, checks an uploaded
 * document into a held review, pages through its names and restores it. preview fills the review
 * held in Impl (document, previewId, sha256), and page only reads it. restore moves the review
 * into a RestoreRun and clears it, then checks printers in zero-delay timer steps until one import
 * call adds them. finish gives the review back on failure and answers done. Each public call runs
 * its work inside resultOf, so a thrown Error becomes an error result.
 */
#include "reports/ConfigurationBackup.h"

#include "core/Records.h"
#include "core/Repository.h"
#include "core/SecureBytes.h"
#include "core/StoredJson.h"
#include "reports/ReportSource.h"

#include <QCryptographicHash>
#include <QElapsedTimer>
#include <QHostAddress>
#include <QIODevice>
#include <QJsonArray>
#include <QSet>
#include <QTimer>
#include <QUuid>

#include <optional>

namespace kvel {
namespace {

// 1048576 bytes is the cap for both an exported and an uploaded document.
constexpr qint64 documentLimit = 1048576;
// The most printers a backup may hold, on export and on preview alike.
constexpr int printerLimit = 1000;
constexpr int pageNames = 50;
// How long one step of a restore's checks may hold the event loop.
constexpr int restoreSliceMs = 10;

const QLatin1String printersKey("printers");
const QLatin1String settingsKey("settings");
const QLatin1String hostKey("host");
const QLatin1String portKey("port");

// 32 hex digits without braces or hyphens, used for new printer ids and as the first part of a
// preview id.
QString newId()
{
    return QUuid::createUuid().toString(QUuid::Id128);
}

// Hex SHA-256 of the compact form, 64 characters; restore computes it again to see whether the
// held review changed after preview.
QString digestOf(const QJsonObject &document)
{
    return QString::fromLatin1(QCryptographicHash::hash(compactJson(document), QCryptographicHash::Sha256).toHex());
}

QString nameEntry(const QJsonObject &printer)
{
    return printer.value(QLatin1String("name")).toString() + QStringLiteral(" \u00B7 ")
        + printer.value(hostKey).toString();
}

// Writes the document piece by piece, refusing before a write that would pass 1 MiB.
class CappedWriter {
public:
    explicit CappedWriter(QIODevice &device)
        : m_device(device)
    {
    }

    // The piece is counted before it is written, so a piece that would pass the cap is never
    // written, but pieces written earlier stay on the device; a short write is reported as
    // write-failed.
    void write(const QByteArray &piece)
    {
        m_total += piece.size();
        if (m_total > documentLimit)
            throw Error{QStringLiteral("size-limit"), QStringLiteral("Configuration backup exceeds 1 MiB")};
        if (m_device.write(piece) != piece.size())
            throw Error{QStringLiteral("write-failed"), QStringLiteral("Configuration backup could not be written")};
    }

    qint64 total() const { return m_total; }

private:
    QIODevice &m_device;
    qint64 m_total = 0;
};

} // namespace

QString backupPrinterKey(const Json &config)
{
    const QString host = config.value(hostKey).toString();
    QHostAddress address;
    // Text that parses as an IP address is rewritten in canonical form, so "2001:DB8:0::1" and
    // "2001:db8::1" give one key; any other host is compared without case, "Printer.Local" as
    // "printer.local".
    const QString hostText = address.setAddress(host) ? address.toString() : host.toCaseFolded();
    // A missing or non-integer port counts as 0, giving for example "printer.local:0".
    return hostText + QLatin1Char(':') + QString::number(config.value(portKey).toInteger(0));
}

namespace {

// A restore under way: the review it took over (given back when it fails) and how far
// its checks have come.
struct RestoreRun {
    QJsonObject document;
    QString previewId;
    QString sha256;
    bool withSettings = false;
    ConfigurationBackup::Done done;
    // The address keys already stored, read by the first step and kept for the rest of the run.
    std::optional<QSet<QString>> stored;
    qsizetype next = 0;
    // Printers that passed the checks, each with a new id, kept for the final import.
    QJsonArray added;
    int skipped = 0;
};

} // namespace

struct ConfigurationBackup::Impl {
    Impl(Repository &store, PrinterGuard printerGuard)
        : repository(store)
        , guard(std::move(printerGuard))
    {
    }

    Repository &repository;
    // May be empty, in which case no printer is guarded.
    PrinterGuard guard;
    QJsonObject document;
    QString previewId;
    QString sha256;
    // Set only while a restore runs; finish takes it out again.
    std::unique_ptr<RestoreRun> restoring;
    // The context of the restore's queued steps: they go with the object.
    std::unique_ptr<QObject> steps = std::make_unique<QObject>();

    // An empty previewId is what the other calls read as no review.
    void clearReview()
    {
        document = {};
        previewId.clear();
        sha256.clear();
    }
    QJsonArray printers() const { return document.value(printersKey).toArray(); }
    // Zero delay makes the next step run after pending events, and Qt drops the call if steps is
    // destroyed first.
    void scheduleStep() { QTimer::singleShot(0, steps.get(), [this] { step(); }); }
    void step();
    bool checkSome(RestoreRun &run);
    void finish(Result<Json> result);
};

// Checks printers until the slice is used up; true when every printer is checked.
bool ConfigurationBackup::Impl::checkSome(RestoreRun &run)
{
    QElapsedTimer slice;
    slice.start();
    // Loaded on the first call only, so the time it takes counts against that first slice.
    if (!run.stored)
        run.stored = unwrap(repository.addressKeys());
    const QJsonArray printers = run.document.value(printersKey).toArray();
    // Time is tested before each printer, so a slow first load can leave a call with no printer
    // checked; the next call carries on from next.
    while (run.next < printers.size() && !slice.hasExpired(restoreSliceMs)) {
        QJsonObject printer = printers.at(run.next++).toObject();
        // Compared in the stored printerAddressKey form; printers added in this run are not put
        // into stored.
        if (run.stored->contains(
                printerAddressKey(printer.value(hostKey).toString(), printer.value(portKey).toInteger()))) {
            ++run.skipped;
            continue;
        }
        // Any id the backup printer carries is replaced.
        printer.insert(QStringLiteral("id"), newId());
        // A guard error is thrown out of checkSome and ends the whole restore with that error, so
        // nothing is imported.
        if (guard)
            unwrap(guard(printer));
        run.added.append(printer);
    }
    // For example, with 120 printers and 70 checked so far, this returns false and step schedules
    // another slice.
    return run.next == printers.size();
}

// The printers are checked a slice at a time, so the collector goes on answering;
// the import is one transaction at the end, which checks the addresses once more
// against what was stored in between.
void ConfigurationBackup::Impl::step()
{
    RestoreRun &run = *restoring;
    const Result<bool> checked = resultOf(reportStorageError(), [&] { return checkSome(run); });
    if (isError(checked))
        return finish(errorOf(checked));
    // Not finished, so another zero-delay step is queued and the event loop runs between slices.
    if (!std::get<bool>(checked))
        return scheduleStep();
    finish(resultOf(reportStorageError(), [&] {
        const QJsonObject settings = run.withSettings ? run.document.value(settingsKey).toObject() : QJsonObject();
        Json imported = unwrap(repository.importBackup(run.added, settings));
        // The skipped count found here is added to any the import reports, so 3 plus 1 gives 4.
        imported.insert(QStringLiteral("skipped"), run.skipped + imported.value(QStringLiteral("skipped")).toInteger());
        return imported;
    }));
}

void ConfigurationBackup::Impl::finish(Result<Json> result)
{
    // Taken out before done runs, so restoring is already null and done may start another restore;
    // the run is freed on return.
    const std::unique_ptr<RestoreRun> run = std::move(restoring);
    // A failed restore leaves its review for another try, unless a new one came meanwhile.
    if (isError(result) && previewId.isEmpty()) {
        document = run->document;
        previewId = run->previewId;
        sha256 = run->sha256;
    }
    run->done(std::move(result));
}

ConfigurationBackup::ConfigurationBackup(Repository &repository, PrinterGuard guard)
    : d(std::make_unique<Impl>(repository, std::move(guard)))
{
}

ConfigurationBackup::~ConfigurationBackup()
{
    // done is still called, here in the destructor, with the stopped error.
    if (d->restoring)
        d->finish(Error{QStringLiteral("stopped"), QStringLiteral("Collector stopped")});
}

Result<Json> ConfigurationBackup::exportTo(QIODevice &device)
{
    return resultOf(reportStorageError(), [&] {
        CappedWriter writer(device);
        writer.write(R"({"format":"kvel-inkrow","version":1,"printers":[)");
        qint64 cursor = 0;
        int count = 0;
        for (;;) {
            // Each page starts after the last rowId seen, so only 50 printers are held at a time;
            // an empty page ends the loop.
            const QJsonArray page = unwrap(d->repository.printers(cursor, 50));
            if (page.isEmpty())
                break;
            for (const QJsonValue &element : page) {
                const QJsonObject stored = element.toObject();
                cursor = stored.value(QLatin1String("rowId")).toInteger();
                // The 1001st printer refuses the export, and what was written before it stays on
                // the device.
                if (++count > printerLimit)
                    throw Error{QStringLiteral("size-limit"),
                                QStringLiteral("Portable backups support up to 1,000 printers")};
                if (count > 1)
                    writer.write(",");
                // What gets written is the output of validatePrinterConfig for the stored row; a
                // refusal ends the export.
                writer.write(compactJson(unwrap(validatePrinterConfig(stored))));
            }
        }
        writer.write(R"(],"settings":)");
        writer.write(compactJson(unwrap(validateSettings(unwrap(d->repository.settings())))));
        writer.write("}\n");
        return Json{{QStringLiteral("printers"), count}, {QStringLiteral("bytes"), writer.total()}};
    });
}

Result<Json> ConfigurationBackup::preview(QIODevice &device)
{
    return resultOf(reportStorageError(), [&] {
        // Cleared first, so any failure below leaves no review to page or restore.
        d->clearReview();
        // One byte over the cap is read, to tell an upload of exactly 1 MiB from a larger one.
        QByteArray bytes = device.read(documentLimit + 1);
        const bool oversized = bytes.size() > documentLimit;
        QJsonObject backup;
        try {
            if (!oversized)
                backup = parseStoredObject(bytes);
        } catch (...) {
            wipeBytes(bytes);
            throw;
        }
        wipeBytes(bytes);
        if (oversized)
            throw Error{QStringLiteral("size-limit"), QStringLiteral("Backup exceeds 1 MiB")};

        const QJsonValue version = backup.value(QLatin1String("version"));
        const QJsonValue printers = backup.value(printersKey);
        // The version must be the number 1 (1.0 passes, "1" does not); more than 1000 printers
        // counts as an unsupported format.
        if (backup.value(QLatin1String("format")) != QLatin1String("kvel-inkrow") || !version.isDouble()
            || version.toDouble() != 1 || !printers.isArray() || printers.toArray().size() > printerLimit)
            throw Error{QStringLiteral("invalid-backup"), QStringLiteral("Unsupported backup format")};

        QJsonArray normalized;
        QJsonArray names;
        QSet<QString> keys;
        for (const QJsonValue &element : printers.toArray()) {
            // An element that is not an object is passed as an empty object, and any refusal ends
            // the preview.
            const QJsonObject printer = unwrap(validatePrinterConfig(element.toObject()));
            const QString key = backupPrinterKey(printer);
            if (keys.contains(key))
                throw Error{QStringLiteral("duplicate-printer"), QStringLiteral("Duplicate printer in backup")};
            keys.insert(key);
            normalized.append(printer);
            if (names.size() < pageNames)
                names.append(nameEntry(printer));
        }
        const QJsonObject settings = unwrap(validateSettings(backup.value(settingsKey).toObject()));

        // Rebuilt from the four known members only, so any other member of the upload is dropped
        // and the digest covers exactly what restore imports.
        d->document = QJsonObject{{QStringLiteral("format"), QStringLiteral("kvel-inkrow")},
                                  {QStringLiteral("version"), 1},
                                  {printersKey, normalized},
                                  {settingsKey, settings}};
        d->sha256 = digestOf(d->document);
        d->previewId = newId() + QLatin1Char(':') + d->sha256;
        return Json{{QStringLiteral("previewId"), d->previewId},
                    {QStringLiteral("count"), normalized.size()},
                    {QStringLiteral("names"), names},
                    {QStringLiteral("shown"), names.size()},
                    {QStringLiteral("sha256"), d->sha256},
                    {QStringLiteral("credentialsIncluded"), false}};
    });
}

Result<Json> ConfigurationBackup::page(const QString &previewId, int offset)
{
    return resultOf(reportStorageError(), [&] {
        const QJsonArray printers = d->printers();
        if (d->previewId.isEmpty() || previewId != d->previewId || offset < 0 || offset > printers.size())
            throw Error{QStringLiteral("invalid-preview"), QStringLiteral("Backup preview is unavailable")};
        QJsonArray names;
        for (qsizetype i = offset; i < printers.size() && names.size() < pageNames; ++i)
            names.append(nameEntry(printers.at(i).toObject()));
        // A nextOffset of 0 means no more: 120 printers give 50 names and 100 from offset 50, and
        // 20 names and 0 from offset 100.
        const qsizetype next = offset + names.size();
        return Json{{QStringLiteral("names"), names},
                    {QStringLiteral("count"), printers.size()},
                    {QStringLiteral("offset"), offset},
                    {QStringLiteral("nextOffset"), next < printers.size() ? next : 0}};
    });
}

void ConfigurationBackup::restore(const Json &params, Done done)
{
    const Result<bool> accepted = resultOf(reportStorageError(), [&] {
        // The review is cleared while a restore runs, so a second request for it fails here;
        // preferences must be a JSON boolean.
        if (d->previewId.isEmpty() || params.value(QLatin1String("previewId")) != QJsonValue(d->previewId)
            || !params.value(QLatin1String("preferences")).isBool())
            throw Error{QStringLiteral("invalid-preview"), QStringLiteral("Choose and review a backup first")};
        if (digestOf(d->document) != d->sha256)
            throw Error{QStringLiteral("invalid-preview"), QStringLiteral("Reviewed backup changed")};
        // Reached only with a newer review made while a restore runs.
        if (d->restoring)
            throw Error{QStringLiteral("busy"), QStringLiteral("A backup restore is already running")};
        return true;
    });
    if (isError(accepted))
        return done(errorOf(accepted));
    d->restoring = std::make_unique<RestoreRun>(RestoreRun{d->document, d->previewId, d->sha256,
                                                           params.value(QLatin1String("preferences")).toBool(),
                                                           std::move(done), std::nullopt, 0, {}, 0});
    // Taken over: a second restore of this review is refused while this one runs.
    d->clearReview();
    // An accepted restore answers done only from a later step, never inside this call.
    d->scheduleStep();
}

} // namespace kvel
