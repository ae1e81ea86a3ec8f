#include "core/PrinterHost.h"

#include "core/Records.h"

#include <QHostAddress>
#include <QJsonObject>

namespace kvel {

Result<QString> normalizePrinterHost(const QString &host)
{
    const QString trimmed = host.trimmed();
    if (trimmed.contains(u'%'))
        return Error{"invalid-profile", "Invalid printer address"};

    const QJsonObject probe{{"id", "probe"}, {"name", "probe"}, {"host", trimmed},
                            {"port", 161}, {"version", "2c"}};
    if (isError(validatePrinterConfig(probe)))
        return Error{"invalid-profile", "Enter a printer IP address or hostname"};

    // The record check already refuses the short and octal IPv4 forms that the
    // address parser would also read, so every address here has one canonical text.
    QHostAddress address;
    if (address.setAddress(trimmed))
        return address.toString().toLower();
    return trimmed.toLower();
}

} // namespace kvel
