#pragma once

#include "email/Event.h"

#include <QDateTime>
#include <QJsonObject>
#include <QList>
#include <QString>
#include <QStringList>

namespace kvel::email {

// One claimed delivery: an incident's snapshot and conditions for one recipient. Test
// and preview mails build one in memory (sampleDelivery).
struct Delivery {
    QString id;
    QString incidentId;
    QString printerId;
    QString recipient;
    QString messageId; // "<id@domain>", the same on every attempt
    QJsonObject snapshot;
    QList<Event> conditions;
    QDateTime createdAt;
    QDateTime expiresAt;
    quint32 attempt = 0; // the number of this send
};

// Phase of a send: before the message data nothing can have been accepted; once it is
// being sent, the server may hold it.
enum Phase : int { NothingSent = 0, DataSent = 1 };

// What one send came to, with its error class ("connection", "timeout", ...).
struct SmtpResult {
    enum Outcome : int { Accepted = 0, Transient = 1, Permanent = 2, Unconfirmed = 3, Cancelled = 4 };
    int outcome = Accepted;
    QString error;
};

// "<" id "@" the collector's fixed Message-ID domain ">".
QString messageIdFor(const QString &deliveryId);
// A fresh random id in the 36-character form without braces.
QString newId();

// The delivery of the test e-mail and the preview: a sample printer with one low-toner
// condition at now, for the given recipient.
Delivery sampleDelivery(const QDateTime &now, const QString &recipient = QString());
// The test e-mail: one sample incident with a delivery of its own for each recipient.
QList<Delivery> sampleDeliveries(const QDateTime &now, const QStringList &recipients);

} // namespace kvel::email
