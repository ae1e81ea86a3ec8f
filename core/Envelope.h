#pragma once

#include "base/Result.h"
#include "core/SecureBytes.h"

#include <QJsonObject>

namespace kvel {

// Seals a forwarded payload for the cloud: AES-256-GCM under the 32-byte registration
// key, with the batch's identity (version, serverId, customerId, collectorId, keyId,
// batchId) bound in as associated data. Every failure is "invalid-envelope".
Result<QJsonObject> sealEnvelope(const SecureBytes &key, const QJsonObject &identity,
                                 const QJsonObject &payload);
Result<QJsonObject> openEnvelope(const SecureBytes &key, const QJsonObject &envelope);

} // namespace kvel
