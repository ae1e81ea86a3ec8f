#pragma once

#include <QString>

namespace kvel::email {

// The life of one delivery. Queued, Sending and RetryScheduled are pending; the
// others are finished, and only Failed and Unconfirmed can be retried by hand.
enum class DeliveryState {
    Queued,
    Sending,
    RetryScheduled,
    Accepted,
    Failed,
    Unconfirmed,
    Cancelled,
    Expired,
};

// The stored and shown name: "queued", "sending", "retry-scheduled", ...
QString deliveryStateName(DeliveryState state);

} // namespace kvel::email
