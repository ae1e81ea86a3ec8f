#pragma once

#include "base/Result.h"
#include "cloud/RandomSource.h"

#include <QDateTime>
#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace kvel {

class CloudStore;
class CloudTransport;
class CredentialStore;
class PrinterSupport;

// Checks that every binding's local printer still exists with the bound connection
// identity; installed by the collector service.
using BindingCheck = std::function<Result<QJsonObject>(const QJsonArray &bindings)>;

// The collector's side of the cloud account: sign-in, the customer's printers,
// enrolment and recovery of this collector, its bindings of local to cloud printers,
// and the registration state those leave in the cloud store and the credential store.
// One setup operation runs at a time, and never together with a sync run: both hold
// the one busy flag. Main thread only.
class RegistrationManager : public QObject {
public:
    using Clock = std::function<QDateTime()>;
    using Done = std::function<void(Result<QJsonObject>)>;

    RegistrationManager(CloudStore &store, CredentialStore &credentials, CloudTransport &transport,
                        BindingCheck bindingCheck, Clock clock, RandomSource random, bool allowLoopbackHttp,
                        QObject *parent = nullptr);
    // Ends the sign-in session (and its support grant); later replies are dropped.
    ~RegistrationManager() override;

    // Setup operations, one at a time: each calls done exactly once (possibly inside
    // the call), never after the manager is gone; a second one gets "busy".
    void login(const QJsonObject &params, Done done);
    void printers(const QJsonObject &params, Done done);
    void lookup(const QJsonObject &params, Done done);
    void preparePrinterSupport(const QJsonObject &params, Done done);
    void cancelPending(const QJsonObject &params, Done done);
    void enroll(const QJsonObject &params, Done done);
    void recover(const QJsonObject &params, Done done);
    void resume(const QJsonObject &params, Done done);

    // Busy while a setup operation or a sync run holds the registration.
    bool isBusy() const;
    bool tryMarkBusy();
    void clearBusy();

    // Set when the server refused or paused this collector; cleared by a registration.
    void setAccessDenied(bool denied);
    // An unbound printer always; a bound one only while the cloud allows collection.
    bool printerAllowed(const QString &localPrinterId) const;
    // Where a printer's snapshots are forwarded, {} when they are not; throws Error.
    QJsonObject forwarding(const QString &localPrinterId) const;
    // Refuses changing the connection of (or removing, with an empty identity) a
    // printer that a binding or the pending setup names.
    Result<QJsonObject> checkPrinterChange(const QString &localPrinterId, const QString &identity) const;
    // The cloud switch and the local upload schedule; returns state().
    Result<QJsonObject> configure(bool enabled, const QJsonObject &schedule);

    // The registration secret, checked against the cloud state's identity.
    Result<QJsonObject> credentials() const;
    // The start-up check: trims the outbox and marks a registration whose secret is
    // unusable as needing a new sign-in. Returns state().
    Result<QJsonObject> initialize();
    // The registration part of "cloud.state"; throws Error.
    QJsonObject state() const;
    // The collector's printer support, attached once after construction: it follows
    // the registration's origin and is prepared after a sign-in.
    void setPrinterSupport(PrinterSupport &support);
    // Hands the registration's origin to printer support, or resets it; throws Error.
    void updatePrinterSupport();

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};

} // namespace kvel
