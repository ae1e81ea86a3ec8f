/*
 * Maps each delivery state to the lower-case, hyphenated name stored in email_deliveries.state and
 * matched by the queue's SQL.
 */
#include "email/model/DeliveryState.h"

namespace kvel::email {

QString deliveryStateName(DeliveryState state)
{
    switch (state) {
    case DeliveryState::Queued:
        return QStringLiteral("queued");
    case DeliveryState::Sending:
        return QStringLiteral("sending");
    case DeliveryState::RetryScheduled:
        return QStringLiteral("retry-scheduled");
    case DeliveryState::Accepted:
        return QStringLiteral("accepted");
    case DeliveryState::Failed:
        return QStringLiteral("failed");
    case DeliveryState::Unconfirmed:
        return QStringLiteral("unconfirmed");
    case DeliveryState::Cancelled:
        return QStringLiteral("cancelled");
    case DeliveryState::Expired:
        return QStringLiteral("expired");
    }
    // Reached only for a value outside the enumerators, which gets an empty name.
    return QString();
}

} // namespace kvel::email
