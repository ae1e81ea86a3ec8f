// libFuzzer target for the configuration backup reader.
//
// Input: a backup document as a user might upload it. An accepted document must
// page back the names its preview promised, read the same twice, and survive a
// round trip: restored into an empty collector and exported again, it previews
// to the same printers in the same order. Every refusal is one of the reader's
// own errors.

#include "core/Repository.h"
#include "reports/ConfigurationBackup.h"

#include <QBuffer>
#include <QCoreApplication>
#include <QEventLoop>
#include <QJsonArray>
#include <QSet>
#include <QTemporaryDir>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <optional>

using namespace kvel;

namespace {

void check(bool condition)
{
    if (!condition)
        std::abort();
}

Json previewOf(ConfigurationBackup &backup, const QByteArray &document, bool &refused)
{
    QBuffer device;
    device.setData(document);
    device.open(QIODevice::ReadOnly);
    const Result<Json> preview = backup.preview(device);
    refused = isError(preview);
    if (refused) {
        static const QSet<QString> readerCodes{QStringLiteral("size-limit"), QStringLiteral("invalid-backup"),
                                               QStringLiteral("duplicate-printer"), QStringLiteral("invalid-input"),
                                               QStringLiteral("corrupt-data")};
        check(readerCodes.contains(errorOf(preview).code) && !errorOf(preview).message.isEmpty());
        return {};
    }
    return std::get<Json>(preview);
}

// Every name of the reviewed document, page by page.
QJsonArray allNames(ConfigurationBackup &backup, const Json &preview)
{
    const QString previewId = preview.value(QLatin1String("previewId")).toString();
    const qint64 count = preview.value(QLatin1String("count")).toInteger();
    QJsonArray names;
    int offset = 0;
    do {
        const Result<Json> page = backup.page(previewId, offset);
        check(!isError(page));
        const Json body = std::get<Json>(page);
        check(body.value(QLatin1String("count")).toInteger() == count);
        const QJsonArray pageNames = body.value(QLatin1String("names")).toArray();
        check(pageNames.size() <= 50);
        for (const QJsonValue &name : pageNames)
            names.append(name);
        offset = body.value(QLatin1String("nextOffset")).toInt();
        check(offset == 0 || offset == names.size());
    } while (offset != 0);
    check(names.size() == count);
    check(!isError(backup.page(previewId, int(count))) && isError(backup.page(previewId, int(count) + 1))
          && isError(backup.page(previewId + QLatin1Char('0'), 0)));
    return names;
}

// A restore goes on in steps of the event loop; runs one until it is answered.
Result<Json> restoreOf(ConfigurationBackup &backup, const QString &previewId)
{
    std::optional<Result<Json>> answer;
    QEventLoop loop;
    backup.restore(Json{{QStringLiteral("previewId"), previewId}, {QStringLiteral("preferences"), true}},
                   [&](Result<Json> result) {
                       answer = std::move(result);
                       loop.quit();
                   });
    if (!answer)
        loop.exec();
    return *answer;
}

// Empties the repository again after a round trip, cheaper than a new file per input.
void removeAllPrinters(Repository &repository)
{
    for (;;) {
        const Result<QJsonArray> page = repository.printers(0, 50);
        check(!isError(page));
        if (std::get<QJsonArray>(page).isEmpty())
            return;
        for (const QJsonValue &printer : std::get<QJsonArray>(page))
            check(!isError(repository.removePrinter(printer.toObject().value(QLatin1String("id")).toString())));
    }
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static int argc = 1;
    static char name[] = "fuzz_backupreader";
    static char *argv[] = {name, nullptr};
    static QCoreApplication application(argc, argv);
    static QTemporaryDir folder;
    static Repository repository(folder.filePath(QStringLiteral("printers.sqlite")));
    const QByteArray document(reinterpret_cast<const char *>(data), qsizetype(size));
    ConfigurationBackup backup(repository);
    bool refused = false;
    const Json preview = previewOf(backup, document, refused);
    if (refused)
        return 0;
    const qint64 count = preview.value(QLatin1String("count")).toInteger();
    const QJsonArray names = allNames(backup, preview);
    const QJsonArray shown = preview.value(QLatin1String("names")).toArray();
    check(count <= 1000 && shown.size() == std::min<qint64>(count, 50)
          && preview.value(QLatin1String("shown")).toInteger() == shown.size());
    for (qsizetype i = 0; i < shown.size(); ++i)
        check(shown.at(i) == names.at(i));
    check(preview.value(QLatin1String("credentialsIncluded")) == QJsonValue(false));

    bool again = false;
    const Json second = previewOf(backup, document, again);
    check(!again && second.value(QLatin1String("sha256")) == preview.value(QLatin1String("sha256"))
          && second.value(QLatin1String("previewId")) != preview.value(QLatin1String("previewId")));

    const Result<Json> restored = restoreOf(backup, second.value(QLatin1String("previewId")).toString());
    check(!isError(restored));
    check(std::get<Json>(restored).value(QLatin1String("skipped")).toInt() == 0);

    QBuffer exported;
    exported.open(QIODevice::WriteOnly);
    check(!isError(backup.exportTo(exported)));
    bool exportRefused = false;
    const Json reread = previewOf(backup, exported.data(), exportRefused);
    check(!exportRefused && reread.value(QLatin1String("count")).toInteger() == count);
    check(allNames(backup, reread) == names);
    removeAllPrinters(repository);
    return 0;
}
