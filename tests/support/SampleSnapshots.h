#pragma once

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

namespace kvel::test {

// Hand-made printer configurations and snapshots in the shape the decoder builds.

QJsonObject samplePrinter(const QString &id, const QString &host, int port = 161);

QJsonObject availableReading(const QJsonValue &value, const QString &observedAt);
QJsonObject failedReading();
QJsonObject issue(const QString &key, const QString &message, const QString &severity = "warning");

// A reachable colour printer with four toners, two marker counters, print counts and
// the given alert list; `pages` moves the counters.
QJsonObject sampleSnapshot(const QString &printerId, const QString &attemptedAt, qint64 pages = 1000,
                           const QJsonArray &alerts = {});

// The decoded supply list of a colour MFP that numbers its black toners last, as
// tests/data/snmp/colour-mfp-black-last.snmprec records it: Y, M, C toners (1.1-1.3),
// waste box, drum, developer, fuser and belt (1.4-1.8), Black Toner 1 at 5 % (1.30)
// and Black Toner 2 (1.31).
QJsonArray blackLastSupplies();

// Replaces errors.<source> of a snapshot.
QJsonObject withErrors(QJsonObject snapshot, const QString &source, const QJsonObject &reading);

} // namespace kvel::test
