#include "ipc/IpcClient.h"
#include "settings-ui/MainWindow.h"
#include "tests/settings-ui/WindowHarness.h"
#include "tests/support/CollectorProcess.h"
#include "tests/support/TestSupport.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPushButton>
#include <QTableView>
#include <QtTest>

#include <memory>
#include <optional>

using namespace kvel;

namespace {

const QString collectorProgram = QStringLiteral(KVEL_COLLECTOR_PATH);

QJsonObject printerConfig(int number)
{
    // Nothing answers on these ports: the printers stay unpolled.
    return {{"id", QStringLiteral("shared-%1").arg(number)},
            {"name", QStringLiteral("Printer %1").arg(number, 2, 10, QLatin1Char('0'))},
            {"host", "127.0.0.1"},
            {"port", 20000 + number},
            {"version", "2c"}};
}

// The reply of one request of another client; {"error": code} for an error.
QJsonObject call(IpcClient &client, const QString &method, const QJsonObject &params)
{
    auto reply = std::make_shared<std::optional<Result<QJsonObject>>>();
    client.request(method, params, [reply](Result<QJsonObject> result) { *reply = std::move(result); });
    if (!QTest::qWaitFor([reply] { return reply->has_value(); }, 30000))
        return {{"error", "no reply"}};
    if (isError(**reply))
        return {{"error", errorOf(**reply).code}};
    return std::get<QJsonObject>(**reply);
}

QJsonObject save(IpcClient &client, int number)
{
    return call(client, "printers.save",
                {{"generation", 0}, {"config", printerConfig(number)},
                 {"credentials", QJsonObject{{"version", "2c"}, {"community", "public"}}}});
}

// Restores a backup of the given printers (new ids, no credentials) through the
// upload, review and restore steps that the reports page takes.
QJsonObject restore(IpcClient &client, const QJsonArray &printers)
{
    const QByteArray document =
        QJsonDocument(QJsonObject{{"format", "kvel-inkrow"}, {"version", 1}, {"printers", printers},
                               {"settings", QJsonObject{{"intervalSeconds", 1800}, {"lowTonerPercent", 20}}}})
            .toJson(QJsonDocument::Compact);
    const QString uploadId = call(client, "backup.begin", {{"generation", 0}}).value("uploadId").toString();
    call(client, "backup.chunk", {{"uploadId", uploadId}, {"offset", 0}, {"data", QString(document.toBase64())}});
    const QString previewId =
        call(client, "backup.preview", {{"generation", 0}, {"uploadId", uploadId}}).value("previewId").toString();
    return call(client, "backup.restore", {{"generation", 0}, {"previewId", previewId}, {"preferences", false}});
}

QStringList names(const QTableView *table)
{
    QStringList shown;
    for (int row = 0; row < table->model()->rowCount(); ++row)
        shown.append(table->model()->index(row, 0).data().toString());
    return shown;
}

} // namespace

// Printers that another client adds or removes show on, or leave, the page of an
// open window where they belong, without reopening it.
class TestSharedFleet : public QObject {
    Q_OBJECT

    QTemporaryDir m_root{QDir::tempPath() + QStringLiteral("/kvs-XXXXXX")};

private Q_SLOTS:
    void initTestCase()
    {
        qputenv("KVEL_COLOR_SCHEME", "light");
        QVERIFY(test::isolateUserFolders(m_root.filePath("user")));
    }

    void othersChangeTheFleet()
    {
        const QString dataDir = m_root.filePath("data");
        test::CollectorProcess collector(collectorProgram);
        QVERIFY2(collector.start(dataDir), qPrintable(collector.log()));
        test::CollectorWindow shown(dataDir);
        test::CollectorWindow other(dataDir);
        auto *table = shown.window.findChild<QTableView *>("printerTable");
        QTRY_VERIFY_WITH_TIMEOUT(shown.client.isReady() && other.client.isReady(), 20000);
        const auto button = [&shown](const QString &text) {
            for (auto *candidate : shown.window.findChildren<QPushButton *>())
                if (candidate->text() == text)
                    return candidate;
            return static_cast<QPushButton *>(nullptr);
        };

        // The first page, while the fleet is small.
        QCOMPARE(save(other.client, 1).value("id").toString(), QStringLiteral("shared-1"));
        QTRY_COMPARE_WITH_TIMEOUT(names(table), QStringList{"Printer 01"}, 10000);
        QCOMPARE(call(other.client, "printers.remove", {{"generation", 0}, {"id", "shared-1"}}).value("removed"),
                 QJsonValue(true));
        QTRY_COMPARE_WITH_TIMEOUT(table->model()->rowCount(), 0, 10000);

        // A restore of 52 printers fills the first page and starts a second.
        QJsonArray backup;
        for (int number = 2; number <= 53; ++number)
            backup.append(printerConfig(number));
        QCOMPARE(restore(other.client, backup).value("added").toInt(), 52);
        QTRY_COMPARE_WITH_TIMEOUT(table->model()->rowCount(), 50, 10000);
        QCOMPARE(names(table).first(), QStringLiteral("Printer 02"));
        QTRY_VERIFY_WITH_TIMEOUT(button("Next page")->isEnabled(), 10000);

        // A later page gains and loses printers too.
        button("Next page")->click();
        QTRY_COMPARE_WITH_TIMEOUT(names(table), (QStringList{"Printer 52", "Printer 53"}), 10000);
        QCOMPARE(save(other.client, 54).value("id").toString(), QStringLiteral("shared-54"));
        QTRY_COMPARE_WITH_TIMEOUT(names(table), (QStringList{"Printer 52", "Printer 53", "Printer 54"}), 10000);
        QCOMPARE(call(other.client, "printers.remove", {{"generation", 0}, {"id", "shared-54"}}).value("removed"),
                 QJsonValue(true));
        QTRY_COMPARE_WITH_TIMEOUT(names(table), (QStringList{"Printer 52", "Printer 53"}), 10000);

        // A printer that lands on another page leaves the full first page as it was.
        button("Previous page")->click();
        QTRY_COMPARE_WITH_TIMEOUT(table->model()->rowCount(), 50, 10000);
        const QStringList firstPage = names(table);
        QCOMPARE(save(other.client, 55).value("id").toString(), QStringLiteral("shared-55"));
        // The window's own round trip follows the event of that save.
        QVERIFY(!call(shown.client, "runtime.info", {}).contains("error"));
        QCOMPARE(names(table), firstPage);
        button("Next page")->click();
        QTRY_COMPARE_WITH_TIMEOUT(names(table), (QStringList{"Printer 52", "Printer 53", "Printer 55"}), 10000);
    }
};

QTEST_MAIN(TestSharedFleet)
#include "tst_sharedfleet.moc"
