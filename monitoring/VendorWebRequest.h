#pragma once

// The web phase of a full poll: for printers whose profile names a vendor web
// reader, the counter page is fetched over plain HTTP on the worker thread after
// the SNMP phase and its counts, or the fact that they could not be read, are
// merged into the poll's snapshot. A failure here never fails the poll.

#include "base/Result.h"

#include <QByteArray>
#include <QJsonObject>
#include <QPointer>
#include <QString>

#include <functional>

class QNetworkAccessManager;
class QNetworkReply;

namespace kvel::snmp {

struct RequestState;

// What a request keeps of its web phase.
struct VendorWeb {
    VendorWeb() = default;
    VendorWeb(const VendorWeb &) = delete;
    VendorWeb &operator=(const VendorWeb &) = delete;
    // An open reply is aborted and deleted later (the request was cancelled or
    // the client stops).
    ~VendorWeb();

    // "ricoh-web" or "pantum-web" once the SNMP phase named one; empty otherwise.
    QString readerId;
    QPointer<QNetworkReply> reply;
    QByteArray body;
    QString kind;
    int bodyCap = 0;
};

bool isVendorWebReader(const QString &readerId);

// The worker's network manager, created at its first use.
using NetworkAccess = std::function<QNetworkAccessManager &()>;

// One pass of the worker's pump for a request in its web phase: starts the GET
// at the first pass, then reads the reply's body; ends the request with its
// merged snapshot. deadlineMs is the request's overall limit.
void vendorStep(RequestState &state, const NetworkAccess &network, qint64 deadlineMs);

// Puts the parsed counts (or, for an error, failed counts and one diagnostic)
// into the request's snapshot and finishes the request.
void mergeVendorCounters(RequestState &state, const Result<QJsonObject> &parsed);

} // namespace kvel::snmp
