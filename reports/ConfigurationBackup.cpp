#include "reports/ConfigurationBackup.h"

#include "core/Records.h"
#include "core/Repository.h"
#include "core/SecureBytes.h"
#include "core/StoredJson.h"
#include "reports/ReportSource.h"

#include <QCryptographicHash>
#include <QHostAddress>
#include <QIODevice>
#include <QJsonArray>
#include <QSet>
#include <QUuid>

namespace kvel {
namespace {

constexpr qint64 documentLimit = 1048576;
constexpr int printerLimit = 1000;
constexpr int pageNames = 50;

const QLatin1String printersKey("printers");
const QLatin1String settingsKey("settings");
const QLatin1String hostKey("host");
const QLatin1String portKey("port");

QString newId()
{
    return QUuid::createUuid().toString(QUuid::Id128);
}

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
    const QString hostText = address.setAddress(host) ? address.toString() : host.toCaseFolded();
    return hostText + QLatin1Char(':') + QString::number(config.value(portKey).toInteger(0));
}

struct ConfigurationBackup::Impl {
    Repository &repository;
    PrinterGuard guard;
    QJsonObject document;
    QString previewId;
    QString sha256;

    void clearReview()
    {
        document = {};
        previewId.clear();
        sha256.clear();
    }
    QJsonArray printers() const { return document.value(printersKey).toArray(); }
};

ConfigurationBackup::ConfigurationBackup(Repository &repository, PrinterGuard guard)
    : d(std::make_unique<Impl>(Impl{repository, std::move(guard), {}, {}, {}}))
{
}

ConfigurationBackup::~ConfigurationBackup() = default;

Result<Json> ConfigurationBackup::exportTo(QIODevice &device)
{
    return resultOf(reportStorageError(), [&] {
        CappedWriter writer(device);
        writer.write(R"({"format":"kvel-inkrow","version":1,"printers":[)");
        qint64 cursor = 0;
        int count = 0;
        for (;;) {
            const QJsonArray page = unwrap(d->repository.printers(cursor, 50));
            if (page.isEmpty())
                break;
            for (const QJsonValue &element : page) {
                const QJsonObject stored = element.toObject();
                cursor = stored.value(QLatin1String("rowId")).toInteger();
                if (++count > printerLimit)
                    throw Error{QStringLiteral("size-limit"),
                                QStringLiteral("Portable backups support up to 1,000 printers")};
                if (count > 1)
                    writer.write(",");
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
        d->clearReview();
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
        if (backup.value(QLatin1String("format")) != QLatin1String("kvel-inkrow") || !version.isDouble()
            || version.toDouble() != 1 || !printers.isArray() || printers.toArray().size() > printerLimit)
            throw Error{QStringLiteral("invalid-backup"), QStringLiteral("Unsupported backup format")};

        QJsonArray normalized;
        QJsonArray names;
        QSet<QString> keys;
        for (const QJsonValue &element : printers.toArray()) {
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
        const qsizetype next = offset + names.size();
        return Json{{QStringLiteral("names"), names},
                    {QStringLiteral("count"), printers.size()},
                    {QStringLiteral("offset"), offset},
                    {QStringLiteral("nextOffset"), next < printers.size() ? next : 0}};
    });
}

Result<Json> ConfigurationBackup::restore(const Json &params)
{
    return resultOf(reportStorageError(), [&] {
        if (d->previewId.isEmpty() || params.value(QLatin1String("previewId")) != QJsonValue(d->previewId)
            || !params.value(QLatin1String("preferences")).isBool())
            throw Error{QStringLiteral("invalid-preview"), QStringLiteral("Choose and review a backup first")};
        if (digestOf(d->document) != d->sha256)
            throw Error{QStringLiteral("invalid-preview"), QStringLiteral("Reviewed backup changed")};

        const QSet<QString> stored = unwrap(d->repository.addressKeys());
        QJsonArray added;
        int skipped = 0;
        for (const QJsonValue &element : d->printers()) {
            QJsonObject printer = element.toObject();
            if (stored.contains(printerAddressKey(printer.value(hostKey).toString(), printer.value(portKey).toInteger()))) {
                ++skipped;
                continue;
            }
            printer.insert(QStringLiteral("id"), newId());
            if (d->guard)
                unwrap(d->guard(printer));
            added.append(printer);
        }
        const bool withSettings = params.value(QLatin1String("preferences")).toBool();
        Json imported = unwrap(d->repository.importBackup(
            added, withSettings ? d->document.value(settingsKey).toObject() : QJsonObject()));
        imported.insert(QStringLiteral("skipped"), skipped);
        d->clearReview();
        return imported;
    });
}

} // namespace kvel
