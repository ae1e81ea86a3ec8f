#pragma once

#include "base/Result.h"

#include <QJsonArray>
#include <QJsonObject>
#include <QObject>
#include <QString>

#include <functional>
#include <memory>

namespace kvel {

class PollingAdapter;

// {"first": the first IPv4 host address as a number, "total": the number of hosts} of
// a private subnet "a.b.c.d/nn" with nn from 24 to 32.
Result<QJsonObject> parseSubnet(const QString &cidr);

// Scans a private IPv4 subnet for printers with small SNMP queries, at most two at a
// time, and lists the hosts that answer like printers. Lives on the thread that made it.
class Discovery : public QObject {
public:
    // Stored access for a host: entries {"version", "port", "credentials"}.
    using AccessProvider = std::function<Result<QJsonArray>(const QString &host)>;
    // The profile of a PrinterIdentity {"model"}.
    using ProfileMatcher = std::function<Result<QJsonObject>(const QJsonObject &identity)>;

    explicit Discovery(PollingAdapter &adapter, QObject *parent = nullptr);
    ~Discovery() override;

    // The state object of the new scan.
    Result<QJsonObject> start(const QString &cidr, const QString &community);
    // {"running", "checked", "total", "printers", "active", "pending"}
    QJsonObject state() const;
    // Stops a scan; what it found stays readable.
    void cancel();
    // An empty function switches the feature off.
    void setAccessProvider(AccessProvider provider);
    void setProfileMatcher(ProfileMatcher matcher);

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

} // namespace kvel
