#pragma once

// Thin helpers over net-snmp shared by the SNMP request code. Everything that
// touches a session or the USM user list runs under netSnmpMutex().

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <net-snmp/library/large_fd_set.h>

#include <QJsonValue>
#include <QString>

#include <mutex>

namespace kvel::snmp {

// Once per process, before the first session: library flags, quiet logging,
// no MIB files, no persistent state. Throws Error "snmp" when it cannot run;
// a later call tries again.
void initializeNetSnmp();

std::mutex &netSnmpMutex();

// The process-wide set of open session handles (mutex held by the caller).
void addOpenSession(void *handle);

// True when another open SNMPv3 session uses the template's security name with
// a different security level, protocol or key. net-snmp keeps one USM user per
// name and engine, and a session with other keys would silently borrow the
// keys of the open one (mutex held by the caller).
bool conflictsWithOpenUser(const netsnmp_session &candidate);

// Wipes the session's secrets, closes it and drops the USM users that no open
// session needs any more. Takes the mutex itself.
void closeSession(void *handle);

// Parses dotted decimal text ("1.3.6.1...") into oids; false when it is no
// valid OID of at most 128 sub-identifiers.
bool parseOid(const QString &text, oid *out, size_t *length);
bool addOid(netsnmp_pdu *pdu, const QString &text);
QString oidToString(const oid *name, size_t length);

enum class ValueMode { Text, Octets };
// Undefined for types the collector does not read.
QJsonValue toJsonValue(const netsnmp_variable_list &binding, ValueMode mode);

} // namespace kvel::snmp
