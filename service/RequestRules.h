#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QString>

namespace kvel {

class CloudStore;
class RegistrationManager;

// 2^53 - 1: the largest whole number a JSON number carries exactly.
inline constexpr qint64 maxJsonInteger = 9007199254740991;

// Page values and generations: an absent value gives fallback; anything else must be
// a finite whole JSON number from 0 to maximum, else "invalid-input" is thrown.
qint64 readBoundedInteger(const QJsonValue &value, qint64 fallback, qint64 maximum);

// Throws "stale-generation" unless params carries the current cloud state's
// "generation", so a change prepared against an older cloud state is refused.
void checkGeneration(const QJsonObject &params, const CloudStore &cloudStore);

// Throws "busy" while a cloud setup operation or a sync holds the registration.
void passBusyGate(const RegistrationManager &registration);

// The connection identity of a printer for cloud bindings: lower-cased host, port
// and SNMP version, e.g. "prn-office:161:2c".
QString printerIdentity(const QJsonObject &config);

} // namespace kvel
