/*
 * Builds the identifiers and the sample deliveries used by test and preview mails. newId makes
 * random UUID text, and messageIdFor wraps a delivery id into the Message-ID form. sampleDelivery
 * fills a whole Delivery with a fixed snapshot and one low-toner condition. sampleDeliveries
 * copies that one sample for each recipient, giving each copy its own id and Message-ID while
 * keeping the shared incident id.
 */
#include "email/Delivery.h"

#include "email/model/Settings.h"

#include <QJsonArray>
#include <QUuid>

namespace kvel::email {
namespace {

// Names the collector, never a public domain (".invalid" is reserved for that).
const QString messageIdDomain = QStringLiteral("collector.kvel-inkrow.invalid");

// Wraps a reading in the {"availability": "available", "value": ...} shape that the card's
// readingText and appendSection read.
QJsonObject availableValue(const QJsonValue &value)
{
    return QJsonObject{{QStringLiteral("availability"), QStringLiteral("available")}, {QStringLiteral("value"), value}};
}

} // namespace

QString messageIdFor(const QString &deliveryId)
{
    return QLatin1Char('<') + deliveryId + QLatin1Char('@') + messageIdDomain + QLatin1Char('>');
}

QString newId()
{
    return QUuid::createUuid().toString(QUuid::WithoutBraces);
}

Delivery sampleDelivery(const QDateTime &now, const QString &recipient)
{
    Delivery delivery;
    delivery.id = newId();
    delivery.incidentId = newId();
    // Derived from the id, so the Message-ID matches messageIdPattern in composeMessage: UUID text
    // holds only hex digits and hyphens.
    delivery.messageId = messageIdFor(delivery.id);
    delivery.printerId = QStringLiteral("sample");
    delivery.recipient = recipient;
    delivery.createdAt = now;
    // Expires one day (86400 seconds) after now.
    delivery.expiresAt = now.addSecs(86400);
    delivery.conditions = {Event{QStringLiteral("sample"), LowToner,
                                 QStringLiteral("Sample event: Black toner is low (15% remaining)"),
                                 QStringLiteral("supplies"), QStringLiteral("1"), now}};
    delivery.snapshot = QJsonObject{
        {QStringLiteral("printerId"), QStringLiteral("sample")},
        {QStringLiteral("name"), QStringLiteral("Sample office printer")},
        {QStringLiteral("sample"), true},
        {QStringLiteral("host"), QStringLiteral("192.0.2.10")},
        {QStringLiteral("attemptedAt"), now.toUTC().toString(Qt::ISODateWithMs)},
        {QStringLiteral("model"), availableValue(QStringLiteral("Sample laser printer"))},
        {QStringLiteral("serial"), availableValue(QStringLiteral("SAMPLE-001"))},
        {QStringLiteral("supplies"),
         availableValue(QJsonArray{QJsonObject{{QStringLiteral("description"), QStringLiteral("Black toner")},
                                               {QStringLiteral("percent"), 15}}})},
        {QStringLiteral("counters"),
         availableValue(QJsonArray{QJsonObject{{QStringLiteral("index"), QStringLiteral("Total")},
                                               {QStringLiteral("value"), 12345},
                                               {QStringLiteral("unit"), QStringLiteral("impressions")}}})}};
    return delivery;
}

QList<Delivery> sampleDeliveries(const QDateTime &now, const QStringList &recipients)
{
    // Every copy keeps sample's incidentId, so the dispatcher draws the card once and reuses it
    // for each recipient; an empty recipients list yields an empty list.
    const Delivery sample = sampleDelivery(now);
    QList<Delivery> deliveries;
    for (const QString &recipient : recipients) {
        Delivery delivery = sample;
        delivery.id = newId();
        delivery.messageId = messageIdFor(delivery.id);
        delivery.recipient = recipient;
        deliveries.append(delivery);
    }
    return deliveries;
}

} // namespace kvel::email
