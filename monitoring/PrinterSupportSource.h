#pragma once

#include "base/Result.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QString>

#include <functional>

namespace kvel {

// What printer setup and discovery need from printer support: the effective profile
// catalog, its generation, and the printer access the cloud connection grants.
// The collector's printer support is the cloud connection's PrinterSupport.
class PrinterSupportSource {
public:
    using Done = std::function<void(Result<QJsonObject>)>;

    virtual ~PrinterSupportSource() = default;

    virtual QJsonObject catalog() const = 0;
    // Grows whenever the catalog's origin changes or support is reset.
    virtual qint64 generation() const = 0;
    // Asks for printer access to {"endpoint", "operationId"}; done runs exactly once,
    // possibly inside this call.
    virtual void provision(const QJsonObject &request, Done done) = 0;
    // Abandons the running operation with that id; any other id is ignored.
    virtual void cancel(const QString &operationId) = 0;
    // At most 4 entries {"port", "credentials"} granted for the host.
    virtual Result<QJsonArray> storedAccess(const QString &host) const = 0;
};

// Printer support without a cloud connection: the built-in catalog, generation 0,
// nothing to provision and no granted access.
class BuiltInPrinterSupport : public PrinterSupportSource {
public:
    QJsonObject catalog() const override;
    qint64 generation() const override;
    void provision(const QJsonObject &request, Done done) override;
    void cancel(const QString &operationId) override;
    Result<QJsonArray> storedAccess(const QString &host) const override;
};

} // namespace kvel
