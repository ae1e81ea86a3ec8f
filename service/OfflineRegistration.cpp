/*
 * Every credentials request fails with "not-registered", because no cloud registration exists.
 */
#include "service/OfflineRegistration.h"

namespace kvel {

Result<QJsonObject> OfflineRegistration::credentials() const
{
    return Error{QStringLiteral("not-registered"), QStringLiteral("Collector is not registered with a cloud service")};
}

} // namespace kvel
