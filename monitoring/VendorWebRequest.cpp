/*
 * Runs the web phase of one request over repeated passes. The first pass finds the reader for
 * state.web.readerId, copies its kind and body cap into state.web, and starts a plain HTTP GET to
 * the configured host. Later passes pull the body up to the cap and, once the reply finishes,
 * parse it by kind. Every outcome, whether a deadline, an oversize body, an HTTP error, a refused
 * page or parsed counts, goes through mergeVendorCounters, which writes the snapshot and marks the
 * request finished. An empty state.web.kind is what tells vendorStep to start rather than drain.
 */
#include "monitoring/VendorWebRequest.h"

#include "monitoring/Reading.h"
#include "monitoring/SnmpRequest.h"
#include "monitoring/VendorCounterPages.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QNetworkAccessManager>
#include <QNetworkProxy>
#include <QNetworkReply>
#include <QNetworkRequest>
#include <QUrl>

#include <algorithm>

namespace kvel::snmp {

namespace {

// One vendor page. bodyCap bounds the bytes kept and timeoutMs caps the transfer timeout.
// countSource is recorded for each count taken from the page, and diagnostic is prepended to the
// snapshot's diagnostics when the page fails.
struct Reader {
    QLatin1String readerId;
    QLatin1String kind;
    QLatin1String path;
    int bodyCap;
    int timeoutMs;
    QLatin1String countSource;
    QLatin1String diagnostic;
};

// The Ricoh cap is the same number as kRicohPageLimit.
const Reader readers[] = {
    {QLatin1String("ricoh-web"), QLatin1String("ricoh"),
     QLatin1String("/web/guest/en/websys/status/getUnificationCounter.cgi"), 524288, 5000,
     QLatin1String("ricoh:counter-page"),
     QLatin1String("Ricoh counter page unavailable or unsupported; report counters could not be "
                   "refreshed. Standard SNMP counters remain in printer details.")},
    {QLatin1String("pantum-web"), QLatin1String("pantum"), QLatin1String("/home/api/billing-counter"),
     262144, 3000, QLatin1String("pantum:billing"),
     QLatin1String("Pantum billing API unavailable; separate color and B&W counts could not be "
                   "refreshed.")},
};

// Linear search that returns null for an unknown id; start dereferences the result, so the id must
// be one isVendorWebReader accepts.
const Reader *readerOf(const QString &readerId)
{
    for (const Reader &reader : readers) {
        if (reader.readerId == readerId)
            return &reader;
    }
    return nullptr;
}

const Reader *readerOfKind(const QString &kind)
{
    for (const Reader &reader : readers) {
        if (reader.kind == kind)
            return &reader;
    }
    return nullptr;
}

// The three counts merged, in the keys the parsers return.
const QLatin1String countLabels[] = {QLatin1String("color"), QLatin1String("mono"),
                                     QLatin1String("total")};

// The kind is set before the deadline test, so even the timeout path merges with a known reader.
void start(RequestState &state, const NetworkAccess &network, qint64 deadlineMs)
{
    const Reader *reader = readerOf(state.web.readerId);
    state.web.kind = reader->kind;
    state.web.bodyCap = reader->bodyCap;
    // Example: deadline 10000 ms with 8000 ms elapsed leaves 2000, so a Ricoh transfer times out
    // after min(5000, 2000) = 2000 ms.
    const qint64 left = deadlineMs - state.deadline.elapsed();
    if (left <= 0) {
        mergeVendorCounters(state, Error{"timeout", "Printer deadline"});
        return;
    }
    QNetworkAccessManager &manager = network();
    // The page is on the printer's own network: never through a proxy.
    manager.setProxy(QNetworkProxy::NoProxy);

    QUrl url;
    url.setScheme(QStringLiteral("http"));
    url.setHost(state.config.value(QLatin1String("host")).toString(), QUrl::DecodedMode);
    url.setPath(reader->path);
    QNetworkRequest request(url);
    // A 3xx reply is not followed; its status fails the 200–299 test in drain and counts as an
    // HTTP error.
    request.setAttribute(QNetworkRequest::RedirectPolicyAttribute,
                         QNetworkRequest::ManualRedirectPolicy);
    request.setTransferTimeout(int(std::min<qint64>(reader->timeoutMs, left)));
    state.web.reply = manager.get(request);
    // One byte over the cap is let through so drain can tell an oversize body from one exactly at
    // the cap.
    state.web.reply->setReadBufferSize(state.web.bodyCap + 1);
}

void drain(RequestState &state, qint64 deadlineMs)
{
    VendorWeb &web = state.web;
    // Example: cap 262144 with 262000 bytes held gives room 145, enough to reach cap + 1 and
    // trigger the size limit.
    const qint64 room = qint64(web.bodyCap) - web.body.size() + 1;
    if (room > 0 && web.reply->isOpen())  // closed once the transfer time-out hit
        web.body += web.reply->read(room);
    // The deadline is checked on every pass, including while the reply is still running.
    if (web.body.size() > web.bodyCap || state.deadline.elapsed() >= deadlineMs) {
        web.reply->abort();
        mergeVendorCounters(state, Error{"size-or-time-limit", "Printer response exceeded limits"});
        return;
    }
    if (!web.reply->isFinished())
        return;
    // This default covers network errors and non-2xx statuses; only a successful reply is parsed.
    Result<QJsonObject> parsed = Error{"http", "Printer counters unavailable"};
    const int status = web.reply->attribute(QNetworkRequest::HttpStatusCodeAttribute).toInt();
    if (web.reply->error() == QNetworkReply::NoError && status >= 200 && status <= 299) {
        // For Pantum, a body that is not a JSON object becomes an empty object, which the parser
        // receives as is.
        if (web.kind == QLatin1String("ricoh"))
            parsed = parseRicohCounterPage(QString::fromUtf8(web.body));
        else
            parsed = parsePantumBillingCounters(QJsonDocument::fromJson(web.body).object());
    }
    mergeVendorCounters(state, parsed);
}

} // namespace

// Only a reply still alive is aborted; QPointer clears itself once Qt deletes the reply.
VendorWeb::~VendorWeb()
{
    if (reply) {
        reply->abort();
        reply->deleteLater();
    }
}

bool isVendorWebReader(const QString &readerId)
{
    return readerOf(readerId) != nullptr;
}

// A pass after the merge does nothing.
void vendorStep(RequestState &state, const NetworkAccess &network, qint64 deadlineMs)
{
    if (state.finished)
        return;
    if (state.web.kind.isEmpty())
        start(state, network, deadlineMs);
    else
        drain(state, deadlineMs);
}

// Takes the snapshot from state.result, changes only printCounts, countSources and diagnostics,
// then stores it back and ends the request.
void mergeVendorCounters(RequestState &state, const Result<QJsonObject> &parsed)
{
    const Reader *reader = readerOfKind(state.web.kind);
    QJsonObject snapshot = std::get<0>(state.result);
    QJsonObject printCounts = snapshot.value(QLatin1String("printCounts")).toObject();
    QJsonObject countSources = snapshot.value(QLatin1String("countSources")).toObject();
    const QJsonObject counterOids = state.config.value(QLatin1String("counterOids")).toObject();
    // Each label is handled on its own, so a configured OID for one count leaves the other two to
    // the page.
    for (const QLatin1String label : countLabels) {
        // A counter OID the user configured always wins over the web page.
        if (!counterOids.value(label).toString().isEmpty())
            continue;
        if (isError(parsed)) {
            // The Pantum page adds only the split; SNMP keeps the total.
            if (label == QLatin1String("total") && reader->kind == QLatin1String("pantum"))
                continue;
            // Ricoh failures mark all three unconfigured counts failed; Pantum failures mark only
            // color and mono.
            printCounts.insert(label, emptyReading(QStringLiteral("failed")));
        } else {
            // A key missing from the parsed object is stored as a null value but still marked
            // available.
            const QJsonValue count = std::get<0>(parsed).value(label);
            printCounts.insert(
                label, QJsonObject{{QStringLiteral("value"),
                                    QJsonObject{{QStringLiteral("value"), count.isUndefined() ? QJsonValue() : count},
                                                {QStringLiteral("unit"), QStringLiteral("impressions")}}},
                                   {QStringLiteral("availability"), QStringLiteral("available")},
                                   {QStringLiteral("observedAt"), state.attemptedAt}});
            countSources.insert(label, reader->countSource);
        }
    }
    if (isError(parsed)) {
        QJsonArray diagnostics = snapshot.value(QLatin1String("diagnostics")).toArray();
        // Prepended, so the web diagnostic comes before any from the SNMP phase.
        diagnostics.prepend(reader->diagnostic);
        snapshot.insert(QStringLiteral("diagnostics"), diagnostics);
    }
    snapshot.insert(QStringLiteral("printCounts"), printCounts);
    snapshot.insert(QStringLiteral("countSources"), countSources);
    state.result = snapshot;
    state.finished = true;
}

} // namespace kvel::snmp
