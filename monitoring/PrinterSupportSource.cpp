#include "monitoring/PrinterSupportSource.h"

#include "core/PrinterHost.h"
#include "monitoring/PrinterProfiles.h"

namespace kvel {

QJsonObject BuiltInPrinterSupport::catalog() const
{
    return builtInProfiles();
}

qint64 BuiltInPrinterSupport::generation() const
{
    return 0;
}

void BuiltInPrinterSupport::provision(const QJsonObject &, Done done)
{
    // No cloud origin: nothing to ask for, the caller goes on with what it has.
    done(QJsonObject{{QStringLiteral("cached"), true}});
}

void BuiltInPrinterSupport::cancel(const QString &)
{
}

Result<QJsonArray> BuiltInPrinterSupport::storedAccess(const QString &host) const
{
    const Result<QString> normalized = normalizePrinterHost(host);
    if (isError(normalized))
        return errorOf(normalized);
    return QJsonArray();
}

} // namespace kvel
