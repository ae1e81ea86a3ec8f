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

// Replaces errors.<source> of a snapshot.
QJsonObject withErrors(QJsonObject snapshot, const QString &source, const QJsonObject &reading);

} // namespace kvel::test
