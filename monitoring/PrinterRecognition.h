#pragma once

#include <QJsonObject>
#include <QString>

namespace kvel {

// What tells a printer apart from any other SNMP agent: its description, then a
// row in the Printer MIB name column or in the host resources device status column.
extern const QString DescriptionOid;
extern const QString PrinterNameColumn;
extern const QString DeviceStatusColumn;

// Whether a walk reply holds any row of the table column.
bool hasRowUnder(const QJsonObject &reply, const QString &column);

// Sets up target to ask one OID (or walk from it with next) with a one-second
// request timeout and the given number of retries.
void setSingleQuery(QJsonObject &target, const QString &oid, bool next, int retries);

} // namespace kvel
