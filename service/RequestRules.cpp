/*
 * Shared checks for local request handlers. The checks read bounded whole numbers from JSON
 * params, refuse a change whose generation differs from the stored cloud state, refuse while
 * registration is busy, and build the host, port and version key that matches printers to cloud
 * bindings. Each check throws an Error with its own code on refusal.
 */
#include "service/RequestRules.h"

#include "base/Error.h"
#include "base/Result.h"
#include "cloud/RegistrationManager.h"
#include "core/CloudStore.h"

#include <cmath>

namespace kvel {

qint64 readBoundedInteger(const QJsonValue &value, qint64 fallback, qint64 maximum)
{
    if (value.isUndefined())
        return fallback;
    // A non-number becomes -1, so the range test below fails it; e.g. 3.5 fails the trunc test and
    // 7 returns 7.
    const double number = value.isDouble() ? value.toDouble() : -1.0;
    if (!std::isfinite(number) || number < 0 || std::trunc(number) != number || number > double(maximum))
        throw Error{QStringLiteral("invalid-input"), QStringLiteral("Invalid page or generation")};
    return qint64(number);
}

void checkGeneration(const QJsonObject &params, const CloudStore &cloudStore)
{
    const QJsonObject state = unwrap(cloudStore.state());
    const qint64 current = state.value(QLatin1String("generation")).toInteger(0);
    // A missing key counts as stale, not as a match, so the fallback is never compared.
    if (!params.contains(QLatin1String("generation"))
        || readBoundedInteger(params.value(QLatin1String("generation")), -1, maxJsonInteger) != current)
        throw Error{QStringLiteral("stale-generation"),
                    QStringLiteral("Cloud connection changed. Refresh settings before retrying.")};
}

void passBusyGate(const RegistrationManager &registration)
{
    if (registration.isBusy())
        throw Error{QStringLiteral("busy"), QStringLiteral("Cloud setup or sync is running")};
}

QString printerIdentity(const QJsonObject &config)
{
    // An absent port becomes 0, e.g. "prn:0:2c".
    return config.value(QLatin1String("host")).toString().toLower() + QLatin1Char(':')
        + QString::number(config.value(QLatin1String("port")).toInteger(0)) + QLatin1Char(':')
        + config.value(QLatin1String("version")).toString();
}

} // namespace kvel
