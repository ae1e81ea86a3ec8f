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

    const Error unusable{"invalid-profile", "Enter a printer IP address or hostname"};
    const QJsonObject probe{{"id", "probe"}, {"name", "probe"}, {"host", trimmed},
                            {"port", 161}, {"version", "2c"}};
    if (isError(validatePrinterConfig(probe)))
        return unusable;

    QHostAddress address;
    if (!address.setAddress(trimmed))
        return trimmed.toLower();
    const QString canonical = address.toString().toLower();
    // The address parser also takes short, octal and hexadecimal IPv4 forms
    // ("192.168.1", "010.0.0.1"); only the plain dotted quad may name an IPv4 printer,
    // so that one address always has one text.
    if (address.protocol() == QAbstractSocket::IPv4Protocol && canonical != trimmed)
        return unusable;
    return canonical;
}

} // namespace kvel
