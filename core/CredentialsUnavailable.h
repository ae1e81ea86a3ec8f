#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QLatin1String>

namespace kvel {

// A poll that never asked the printer, its credentials missing or unreadable, is
// recorded as a failed poll with this member set to true. It tells nothing about
// whether the printer answers, so no reader may call the printer unreachable for it.
inline constexpr QLatin1String CredentialsUnavailableKey{"credentialsUnavailable"};

inline bool credentialsWereUnavailable(const QJsonObject &snapshot)
{
    return snapshot.value(CredentialsUnavailableKey) == QJsonValue(true);
}

} // namespace kvel
