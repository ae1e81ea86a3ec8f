#pragma once

#include "base/Result.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <set>

namespace kvel::email {

// The notification events a user can choose; stored and sent by name.
enum EventKind : int {
    Unreachable = 0,
    LowToner = 1,
    PaperJam = 2,
    PaperEmpty = 3,
    CoverOpen = 4,
    OtherFault = 5,
    Recovery = 6,
};

// "unreachable" ... "recovery"; empty for any other value.
QString eventName(int kind);

enum class Security { StartTls, Tls };

// SMTP server, sender and notification preferences. The SMTP password is not part of
// it: it lives in the credential store.
struct Settings {
    QString host;        // lower-case
    QString username;    // empty: no authentication
    QString senderName;
    QString senderEmail; // normalised address
    quint16 port = 587;
    Security security = Security::StartTls;
    bool enabled = false;
    QStringList recipients; // distinct normalised addresses, at most 20
    std::set<int> events;   // EventKind values
    qint64 generation = 0;
};

// {"smtp", "preferences", "generation"}; events by name in ascending kind order.
QJsonObject settingsToJson(const Settings &settings);

// Validates a settings document ("generation" is not read: the result has 0).
// Refusals are "invalid-email-settings"; anything unexpected is "storage".
Result<Settings> parseSettings(const QJsonObject &document);
// The same, throwing the refusal.
Settings readSettings(const QJsonObject &document);

// Checks an address and lower-cases its domain; throws the refusal.
QString normaliseAddress(const QString &text);
// A text member that is absent or a string without control characters of at most
// maximum UTF-16 code units (counted untrimmed); returns it trimmed, throws the refusal.
QString readSettingString(const QJsonObject &object, const QString &name, int maximum);

} // namespace kvel::email
