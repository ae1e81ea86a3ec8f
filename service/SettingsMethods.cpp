/*
 * Registers settings.get and settings.save. Saving checks generation and busy state, validates,
 * persists through the lifecycle when one is attached, then retunes the monitor and notifies
 * clients.
 */
#include "service/LocalMethods.h"

#include "core/Records.h"
#include "core/Repository.h"
#include "monitoring/Monitor.h"
#include "service/Lifecycle.h"
#include "service/RequestRules.h"

namespace kvel {
namespace {

QJsonObject saveSettings(const LocalMethodContext &c, const QJsonObject &params)
{
    // Both gates run before validation, so a stale or busy request is refused whatever settings it
    // carries.
    checkGeneration(params, c.cloudStore);
    passBusyGate(c.registration);
    const QJsonObject settings = unwrap(validateSettings(params.value(QLatin1String("settings")).toObject()));
    if (settings.value(QLatin1String("webEnabled")).toBool())
        throw Error{QStringLiteral("dashboard-unavailable"),
                    QStringLiteral("LAN dashboard integration is not enabled in this development build")};
    const auto save = [&] { return c.repository.saveSettings(settings); };
    // With a lifecycle, the save runs inside applySettings; unwrap rethrows any error, leaving the
    // monitor and clients untouched.
    unwrap(c.lifecycle ? c.lifecycle->applySettings(settings, save) : save());
    // Seconds become milliseconds, e.g. 60 gives 60000.
    c.monitor.setInterval(settings.value(QLatin1String("intervalSeconds")).toInt() * 1000);
    c.server.notify(QStringLiteral("settings.changed"), {});
    return settings;
}

} // namespace

void bindSettingsMethods(const LocalMethodRegistry &registry, const LocalMethodContext &context)
{
    registry.simple(QStringLiteral("settings.get"),
                    [context](const QJsonObject &) { return unwrap(context.repository.settings()); });
    registry.simple(QStringLiteral("settings.save"),
                    [context](const QJsonObject &params) { return saveSettings(context, params); });
}

} // namespace kvel
