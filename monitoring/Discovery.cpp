/*
 * Scans a private IPv4 subnet for SNMP printers. parseSubnet turns the typed CIDR into a first
 * host and a host count, and start stores them. pump then sends probes while fewer than
 * MaxInFlight are outstanding, taking queued probes before fresh addresses. Each answer comes back
 * through the event loop to takeProbeResult, which records the host, requeues the probe for its
 * next stage or next stored access, or counts the host as checked. A generation number, bumped by
 * start and cancel, discards answers from an earlier scan, and the read community is cleared once
 * the last host is counted.
 */
#include "monitoring/Discovery.h"

#include "base/PrinterText.h"
#include "core/SecureBytes.h"
#include "monitoring/PollingAdapter.h"
#include "monitoring/PrinterProfiles.h"
#include "monitoring/PrinterRecognition.h"

#include <QHostAddress>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>
#include <QUuid>

#include <algorithm>
#include <deque>
#include <map>

namespace kvel {

namespace {

// The number of probes outstanding at once; pump never sends more than this.
constexpr int MaxInFlight = 2;
constexpr int PumpIntervalMs = 100;
constexpr int MaxCommunityLength = 255;
// At most this many stored access entries are tried for one host, however many the provider
// returns.
constexpr int MaxAccessEntries = 4;
// Descriptions longer than this are cut before they become a model or are matched.
constexpr qsizetype MaxModelLength = 500;

Error malformedSubnet()
{
    return {QStringLiteral("invalid-subnet"), QStringLiteral("Use a private IPv4 subnet /24 through /32")};
}

// True only for the 10/8, 172.16/12 and 192.168/16 ranges; parseSubnet refuses every other
// address.
bool isPrivate(quint32 address)
{
    return (address & 0xFF000000u) == 0x0A000000u    // 10.0.0.0/8
        || (address & 0xFFF00000u) == 0xAC100000u    // 172.16.0.0/12
        || (address & 0xFFFF0000u) == 0xC0A80000u;   // 192.168.0.0/16
}

// One host's progress. stage 0 asks for the description, 1 for the printer name column and 2 for
// the device status column. accessIndex picks the stored access entry in use, and model holds the
// description once it has been read.
struct Probe {
    QString host;
    QString model;
    int stage = 0;
    int accessIndex = 0;
};

} // namespace

Result<QJsonObject> parseSubnet(const QString &cidr)
{
    // The prefix must be bare digits, so signs or spaces never reach toInt.
    static const QRegularExpression digits(QStringLiteral("^[0-9]+$"));
    const QStringList parts = cidr.trimmed().split(QLatin1Char('/'), Qt::KeepEmptyParts);
    if (parts.size() != 2 || !digits.match(parts.at(1)).hasMatch())
        return malformedSubnet();
    bool converted = false;
    const int prefix = parts.at(1).toInt(&converted);
    if (!converted || prefix < 24 || prefix > 32)
        return malformedSubnet();
    // Only the dotted-quad form: Qt also reads short and octal forms ("10.1" is
    // 10.0.0.1), which would scan another network than the one typed.
    QHostAddress address;
    if (!address.setAddress(parts.at(0)) || address.protocol() != QAbstractSocket::IPv4Protocol
        || address.toString() != parts.at(0))
        return malformedSubnet();
    const quint32 ip = address.toIPv4Address();
    if (!isPrivate(ip))
        return Error{QStringLiteral("invalid-subnet"), QStringLiteral("Discovery supports private networks only")};

    const quint32 size = quint32(1) << (32 - prefix);
    const quint32 network = ip & ~(size - 1);
    // A /31 or /32 has no network or broadcast address to skip.
    const bool whole = prefix >= 31;
    return QJsonObject{{QStringLiteral("first"), qint64(whole ? network : network + 1)},
                       {QStringLiteral("total"), qint64(whole ? size : size - 2)}};
}

struct Discovery::Impl {
    Impl(Discovery *owner, PollingAdapter &pollingAdapter) : q(owner), adapter(pollingAdapter) {}

    Discovery *q;
    PollingAdapter &adapter;
    QTimer timer;
    SecureBytes community;
    AccessProvider access;
    ProfileMatcher matcher;
    bool running = false;
    quint32 nextAddress = 0;
    // Addresses not yet handed out; together with nextAddress it walks the subnet once.
    int remaining = 0;
    int total = 0;
    // Hosts finished, each counted once however many stages or accesses it took.
    int checked = 0;
    // Bumped by start and cancel; each request carries the value it was sent under.
    quint64 generation = 0;
    quint64 sequence = 0;
    // A new prefix for each scan, so request ids never repeat across scans.
    QString idPrefix;
    QJsonArray printers;
    // Probes waiting to be sent again: busy ones, next stages and next accesses.
    std::deque<Probe> queue;
    std::map<QString, Probe> inFlight;

    void pump();
    void send(const QString &id, const Probe &probe);
    void post(const QString &id, quint64 forGeneration, const Result<QJsonObject> &result);
    void onProbeResult(const QString &id, quint64 forGeneration, const Result<QJsonObject> &result);
    void takeProbeResult(const QString &id, quint64 forGeneration, const Result<QJsonObject> &result);
    bool recognisedByDescription(Probe &probe, const QJsonObject &reply);
    bool retryWithNextAccess(Probe &probe);
    void count();
};

void Discovery::Impl::pump()
{
    // Queued probes go before untouched addresses, so a host already started finishes before the
    // scan moves on.
    while (running && inFlight.size() < MaxInFlight) {
        if (remaining == 0 && queue.empty())
            return;
        Probe probe;
        if (!queue.empty()) {
            probe = std::move(queue.front());
            queue.pop_front();
        } else {
            probe.host = QHostAddress(nextAddress).toString();
            ++nextAddress;
            --remaining;
        }
        const QString id = idPrefix + QString::number(++sequence);
        inFlight.emplace(id, probe);
        send(id, probe);
    }
}

void Discovery::Impl::send(const QString &id, const Probe &probe)
{
    // Indexed by the probe's stage.
    static const QString oids[] = {DescriptionOid, PrinterNameColumn, DeviceStatusColumn};
    QJsonObject target{{QStringLiteral("id"), id},
                       {QStringLiteral("name"), QStringLiteral("Discovery")},
                       {QStringLiteral("host"), probe.host},
                       {QStringLiteral("port"), 161},
                       {QStringLiteral("version"), QStringLiteral("2c")}};
    // Asks for the single OID of the probe's stage; the flag is set for the two column stages.
    setSingleQuery(target, oids[probe.stage], probe.stage > 0, 1);
    QJsonObject credentials{{QStringLiteral("version"), QStringLiteral("2c")},
                            {QStringLiteral("community"),
                             QString::fromUtf8(community.constChar(), qsizetype(community.size()))}};
    // The provider is asked on every send, so each stage uses the host's current stored access.
    if (access) {
        const Result<QJsonArray> entries = access(probe.host);
        // A failed lookup is answered through post like a failed request, so the probe still ends
        // in takeProbeResult.
        if (isError(entries)) {
            post(id, generation,
                 Error{QStringLiteral("access-unavailable"), QStringLiteral("Stored printer access unavailable")});
            return;
        }
        const QJsonArray &list = std::get<0>(entries);
        // A host with stored access is asked with that access only, never the scan's community.
        if (probe.accessIndex < list.size()) {
            const QJsonObject entry = list.at(probe.accessIndex).toObject();
            credentials = entry.value(QLatin1String("credentials")).toObject();
            // The port and version follow the stored entry and replace 161 and "2c".
            target.insert(QStringLiteral("port"), entry.value(QLatin1String("port")));
            target.insert(QStringLiteral("version"), credentials.value(QLatin1String("version")));
        }
    }
    // The guard drops the answer if this object is destroyed first. forGeneration is captured now,
    // so a later start or cancel makes this answer stale.
    QPointer<Discovery> guard(q);
    const quint64 forGeneration = generation;
    adapter.request(
        target, credentials,
        [guard, id, forGeneration](Result<QJsonObject> result) {
            if (guard)
                guard->d->post(id, forGeneration, result);
        },
        RequestKind::ScanProbe);
}

// Every answer is handled in a later turn of the event loop, never inside request or the pump.
void Discovery::Impl::post(const QString &id, quint64 forGeneration, const Result<QJsonObject> &result)
{
    QPointer<Discovery> guard(q);
    QMetaObject::invokeMethod(
        q,
        [guard, id, forGeneration, result] {
            if (guard)
                guard->d->onProbeResult(id, forGeneration, result);
        },
        Qt::QueuedConnection);
}

// The next probe goes out at once, while the adapter still holds the freed slot
// for it; waiting for the pump's tick would hand it to the poll round.
void Discovery::Impl::onProbeResult(const QString &id, quint64 forGeneration, const Result<QJsonObject> &result)
{
    takeProbeResult(id, forGeneration, result);
    pump();
}

void Discovery::Impl::takeProbeResult(const QString &id, quint64 forGeneration, const Result<QJsonObject> &result)
{
    // An answer from a cancelled or earlier scan, or for an id no longer in flight, changes
    // nothing.
    if (forGeneration != generation || !running)
        return;
    const auto it = inFlight.find(id);
    if (it == inFlight.end())
        return;
    Probe probe = std::move(it->second);
    inFlight.erase(it);

    // A busy refusal queues the same probe again unchanged and does not count the host.
    if (isError(result) && errorOf(result).code == QLatin1String("busy")) {
        queue.push_back(std::move(probe));
        return;
    }
    bool recognised = false;
    if (!isError(result)) {
        const QJsonObject &reply = std::get<0>(result);
        // A description with no specific profile moves on to the name column. With no description
        // at all, the host skips both columns.
        if (probe.stage == 0) {
            recognised = recognisedByDescription(probe, reply);
            if (!recognised && !probe.model.isEmpty()) {
                probe.stage = 1;
                queue.push_back(std::move(probe));
                return;
            }
        } else {
            // Any row under the stage's column marks the host as a printer.
            recognised = hasRowUnder(reply, probe.stage == 1 ? PrinterNameColumn : DeviceStatusColumn);
        }
    }
    if (recognised) {
        printers.append(QJsonObject{{QStringLiteral("host"), probe.host}, {QStringLiteral("model"), probe.model}});
    } else if (probe.stage == 1) {
        probe.stage = 2;
        queue.push_back(std::move(probe));
        return;
    } else if (retryWithNextAccess(probe)) {
        return;
    }
    // Reached once per host: the host was recognised, or it has no stages or accesses left.
    count();
}

// Sets the probe's model from a non-empty description; true when a specific profile matches it.
bool Discovery::Impl::recognisedByDescription(Probe &probe, const QJsonObject &reply)
{
    // A value that is not a string counts as no description.
    const QJsonValue value = reply.value(DescriptionOid);
    QString description = printerText(value.isString() ? value.toString() : QString());
    description.truncate(MaxModelLength);
    if (description.trimmed().isEmpty())
        return false;
    probe.model = description;
    const QJsonObject identity{{QStringLiteral("model"), description}};
    const Result<QJsonObject> match = matcher ? matcher(identity) : matchProfile(builtInProfiles(), identity);
    // A match error or the generic reader leaves the host unrecognised. The model is still set,
    // which sends a described host on to the column stages.
    return !isError(match)
        && std::get<0>(match).value(QLatin1String("readerId")).toString() != QLatin1String("generic");
}

// Example: a provider that returns three entries allows indices 0, 1 and 2; at index 2 the check 3
// >= 3 ends the host. Without a provider, each host gets one pass.
bool Discovery::Impl::retryWithNextAccess(Probe &probe)
{
    if (!access)
        return false;
    const Result<QJsonArray> entries = access(probe.host);
    if (isError(entries)
        || probe.accessIndex + 1 >= std::min<qsizetype>(std::get<0>(entries).size(), MaxAccessEntries))
        return false;
    ++probe.accessIndex;
    // The next access starts again from the description, with no model carried over from the
    // previous one.
    probe.stage = 0;
    probe.model.clear();
    queue.push_back(std::move(probe));
    return true;
}

void Discovery::Impl::count()
{
    ++checked;
    // The scan ends only when no address, queued probe or outstanding request is left; the
    // community is then cleared.
    if (remaining == 0 && queue.empty() && inFlight.empty()) {
        running = false;
        timer.stop();
        community = SecureBytes();
    }
}

Discovery::Discovery(PollingAdapter &adapter, QObject *parent)
    : QObject(parent), d(new Impl{this, adapter})
{
    // While a scan runs, the timer also pumps every PumpIntervalMs, in addition to the pump after
    // each answer.
    d->timer.setInterval(PumpIntervalMs);
    QObject::connect(&d->timer, &QTimer::timeout, this, [this] { d->pump(); });
}

Discovery::~Discovery()
{
    // Stops any running scan and cancels its outstanding requests with the adapter.
    cancel();
}

Result<QJsonObject> Discovery::start(const QString &cidr, const QString &community)
{
    if (d->running)
        return Error{QStringLiteral("busy"), QStringLiteral("Discovery is already running")};
    const Result<QJsonObject> subnet = parseSubnet(cidr);
    if (isError(subnet))
        return errorOf(subnet);
    // The limit counts UTF-16 units of the QString, not UTF-8 bytes.
    if (community.isEmpty() || community.size() > MaxCommunityLength)
        return Error{QStringLiteral("invalid-input"), QStringLiteral("Enter a read community")};

    d->nextAddress = quint32(std::get<0>(subnet).value(QLatin1String("first")).toInteger());
    d->total = d->remaining = int(std::get<0>(subnet).value(QLatin1String("total")).toInteger());
    d->checked = 0;
    d->printers = QJsonArray();
    d->queue.clear();
    // The temporary UTF-8 copy is wiped once the SecureBytes has been built from it.
    QByteArray bytes = community.toUtf8();
    d->community = SecureBytes(bytes);
    wipeBytes(bytes);
    // Answers still posted from an earlier scan now carry a stale generation and are dropped.
    ++d->generation;
    d->idPrefix = QStringLiteral("discovery_") + QUuid::createUuid().toString(QUuid::Id128) + QLatin1Char('_');
    d->running = true;
    d->timer.start();
    // Sends the first probes at once instead of waiting for the first tick.
    d->pump();
    return state();
}

QJsonObject Discovery::state() const
{
    return QJsonObject{{QStringLiteral("running"), d->running},
                       {QStringLiteral("checked"), d->checked},
                       {QStringLiteral("total"), d->total},
                       {QStringLiteral("printers"), d->printers},
                       {QStringLiteral("active"), int(d->inFlight.size())},
                       {QStringLiteral("pending"), int(d->queue.size())}};
}

void Discovery::cancel()
{
    d->running = false;
    d->timer.stop();
    ++d->generation;
    // The map is emptied before the adapter is told, and the bumped generation drops any answer
    // still posted for these ids. printers and checked stay readable through state().
    std::map<QString, Probe> inFlight = std::exchange(d->inFlight, {});
    d->queue.clear();
    d->community = SecureBytes();
    for (const auto &entry : inFlight)
        d->adapter.cancel(entry.first);
}

void Discovery::setAccessProvider(AccessProvider provider)
{
    d->access = std::move(provider);
}

void Discovery::setProfileMatcher(ProfileMatcher matcher)
{
    d->matcher = std::move(matcher);
}

} // namespace kvel
