#pragma once

#include "email/model/Settings.h"
#include "tests/settings-ui/WindowTestSupport.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QTest>

#include <memory>

namespace kvel::test {

// The collector's e-mail settings record as "email.get" answers it.
struct EmailRecord {
    QJsonObject smtp{{"host", "smtp.example.com"}, {"port", 587},           {"security", "starttls"},
                     {"username", "printers"},     {"senderName", "Printers"}, {"senderEmail", "printers@example.com"}};
    QJsonObject preferences{
        {"enabled", true}, {"recipients", QJsonArray{"ops@example.com"}}, {"events", QJsonArray{"low-toner"}}};
    qint64 generation = 1;
    QString passwordStatus = QStringLiteral("persistent");
    QJsonObject delivery{{"busy", false}, {"paused", false}, {"error", ""}, {"testState", ""}};
    QJsonValue lowTonerPercent = 20;

    QJsonObject json() const
    {
        QJsonObject reply{{"smtp", smtp},
                          {"preferences", preferences},
                          {"generation", generation},
                          {"passwordStatus", passwordStatus},
                          {"delivery", delivery}};
        if (!lowTonerPercent.isUndefined())
            reply.insert("lowTonerPercent", lowTonerPercent);
        return reply;
    }
};

// "email.get" and "email.save" over one record, with the collector's checks that
// matter to the pages: the generation, the settings check and the password action.
// A save raises the generation (by two when the password changes) and sends
// "email.changed" to every window, as the collector does.
class ScriptedEmailService {
public:
    explicit ScriptedEmailService(ScriptedCollector &collector)
        : m_collector(collector)
    {
        collector.respond("email.get", [this](const QJsonObject &) -> Result<QJsonObject> { return record.json(); });
        collector.respond("email.save", [this](const QJsonObject &params) { return save(params); });
    }

    EmailRecord record;

private:
    Result<QJsonObject> save(const QJsonObject &params)
    {
        if (params.value("generation") != QJsonValue(record.generation))
            return Error{"stale-generation", "Email settings changed; reload before saving"};
        const QJsonObject config = params.value("config").toObject();
        const Result<email::Settings> parsed = email::parseSettings(config);
        if (isError(parsed))
            return errorOf(parsed);
        const QString action = params.value("passwordAction").toString("preserve");
        const QString password = params.value("password").toString();
        if (action == QLatin1String("replace") && (password.isEmpty() || password.toUtf8().size() > 4096))
            return Error{"invalid-email-settings", "Check email addresses, events and SMTP settings"};
        QJsonObject stored = email::settingsToJson(std::get<email::Settings>(parsed));
        record.smtp = stored.value("smtp").toObject();
        record.preferences = stored.value("preferences").toObject();
        record.generation += action == QLatin1String("preserve") ? 1 : 2;
        if (action == QLatin1String("replace"))
            record.passwordStatus = QStringLiteral("persistent");
        else if (action == QLatin1String("clear"))
            record.passwordStatus = QStringLiteral("unavailable");
        m_collector.notify("email.changed");
        return record.json();
    }

    ScriptedCollector &m_collector;
};

// One delivery row as "email.history" sends it.
inline QJsonObject deliveryRow(qint64 row, const QString &state = QStringLiteral("accepted"))
{
    return {{"row", row},
            {"id", QStringLiteral("d%1").arg(row)},
            {"printerId", "p1"},
            {"printerName", "Front desk"},
            {"recipient", "ops@example.com"},
            {"state", state},
            {"attempt", 1},
            {"nextAt", 0},
            {"createdAt", 1767603600 + row},
            {"error", ""},
            {"conditions", QJsonArray{QJsonObject{{"event", "low-toner"}, {"message", "Black toner low (5%)"}}}}};
}

// "email.history" over count deliveries numbered 1 to count, newest first.
inline QJsonObject historyPage(const QJsonObject &params, qint64 count)
{
    const qint64 afterRow = params.value("afterRow").toInteger();
    const qint64 limit = params.value("limit").toInteger(50);
    QJsonArray rows;
    qint64 row = afterRow > 0 ? qMin(afterRow - 1, count) : count;
    for (; row >= 1 && rows.size() < limit; --row)
        rows.append(deliveryRow(row));
    return {{"rows", rows}, {"nextCursor", row >= 1 ? rows.last().toObject().value("row") : QJsonValue(0)},
            {"overflowCount", 0}};
}

// Waits until every request sent before it reached the collector: requests and
// replies on one connection keep their order.
inline bool requestBarrier(ScriptedCollector &collector, IpcClient &client)
{
    collector.reply("test.barrier", {});
    auto answered = std::make_shared<bool>(false);
    client.request("test.barrier", {}, [answered](Result<QJsonObject>) { *answered = true; });
    return QTest::qWaitFor([answered] { return *answered; }, 10000);
}

} // namespace kvel::test
