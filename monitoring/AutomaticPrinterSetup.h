#pragma once

#include "base/Result.h"

#include <QDateTime>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace kvel {

class CredentialStore;
class PollingAdapter;
class PrinterSupportSource;
class Repository;

struct DetectionTiming {
    int detectionMs = 20000;    // from detect to completion
    int busyRetryMs = 100;      // before a refused query is sent again
    qint64 validityMs = 300000; // of a finished detection
};

// Detects a printer before it is added: finds SNMP access to an address, reads its
// description and object identifier, matches a support profile, runs one full poll
// and keeps the result (configuration and the credentials that answered) for a
// while, until it is consumed once. Lives on the thread that made it.
class AutomaticPrinterSetup : public QObject {
public:
    using Clock = std::function<QDateTime()>;
    using Done = std::function<void(Result<QJsonObject>)>;

    AutomaticPrinterSetup(PollingAdapter &adapter, Repository &repository, CredentialStore &credentials,
                          PrinterSupportSource &support, Clock clock, QObject *parent = nullptr,
                          DetectionTiming timing = DetectionTiming());
    ~AutomaticPrinterSetup() override;

    // request: {"host", "requestId", "generation", "printerId"?}. done runs exactly once,
    // possibly before this returns, with the Detection or an Error.
    void detect(const QJsonObject &request, Done done);
    // Ends the running detection of that request id and forgets its results.
    void cancel(const QString &requestId);
    void stop();
    // {"config", "credentials"} of a finished detection; forgets it on success.
    Result<QJsonObject> consume(const QString &detectionId, const QString &host, qint64 generation);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// A detection's request id: a UUID in its hyphenated form, braces on both sides or
// none, not the nil UUID.
bool isDetectionRequestId(const QString &text);

} // namespace kvel
