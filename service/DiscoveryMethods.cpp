#include "service/LocalMethods.h"

#include "monitoring/Discovery.h"
#include "service/RequestRules.h"

namespace kvel {

void bindDiscoveryMethods(const LocalMethodRegistry &registry, const LocalMethodContext &context)
{
    registry.simple(QStringLiteral("discovery.start"), [context](const QJsonObject &params) {
        checkGeneration(params, context.cloudStore);
        passBusyGate(context.registration);
        // Scans only ever ask with the public community: a request cannot make the
        // collector offer another secret to every host of a subnet.
        return unwrap(context.discovery.start(params.value(QLatin1String("cidr")).toString(),
                                              QStringLiteral("public")));
    });
    registry.simple(QStringLiteral("discovery.state"),
                    [context](const QJsonObject &) { return context.discovery.state(); });
    registry.simple(QStringLiteral("discovery.cancel"), [context](const QJsonObject &) {
        context.discovery.cancel();
        return QJsonObject{};
    });
}

} // namespace kvel
