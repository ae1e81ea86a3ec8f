/*
 * Detects which printer answers at a host and holds the outcome briefly until the printer is
 * added. detect validates the request, registers a Running entry with a single-shot deadline
 * timer, and asks the support source for access. It then builds a list of credential candidates
 * and probes them one by one through the polling adapter, in stages: model description, object id,
 * two table checks for a generic profile, and finally a full read with the matched profile. A
 * successful read is filed as a Finished entry under a new detection id, which consume hands out
 * once, and only if the host, generation and support generation still match. Each outcome passes
 * through finish, which removes the running entry, cancels outstanding work and calls the
 * request's completion.
 */
#include "monitoring/AutomaticPrinterSetup.h"

#include "base/PrinterText.h"
#include "base/ReadableText.h"
#include "core/CredentialStore.h"
#include "core/PrinterHost.h"
#include "core/Records.h"
#include "core/Repository.h"
#include "core/SecureBytes.h"
#include "core/StoredJson.h"
#include "core/Time.h"
#include "monitoring/PollingAdapter.h"
#include "monitoring/PrinterProfiles.h"
#include "monitoring/PrinterRecognition.h"
#include "monitoring/PrinterSupportSource.h"

#include <QJsonArray>
#include <QJsonDocument>
#include <QPointer>
#include <QRegularExpression>
#include <QTimer>
#include <QUuid>

#include <cmath>
#include <map>
#include <optional>

namespace kvel {

namespace {

const QString ObjectIdOid = QStringLiteral("1.3.6.1.2.1.1.2.0");

// At most two detections run at once; a further detect is answered with "busy".
constexpr int MaxRunning = 2;
// The cap on held results. When full, complete erases the entry with the smallest detection id,
// and since ids are random, that is not necessarily the oldest.
constexpr int MaxFinished = 8;
// The stored-access loop stops once the list holds this many. With a stored printer credential
// already first, at most three stored-access entries follow it.
constexpr int MaxCandidates = 4;
constexpr qsizetype MaxDetectedText = 512;
constexpr qsizetype MaxNameLength = 120;

Error unavailable()
{
    return {QStringLiteral("printer-unavailable"),
            QStringLiteral("Printer could not be reached. Check the address or ask your administrator.")};
}

Error timedOut()
{
    return {QStringLiteral("timeout"), QStringLiteral("Printer detection timed out. Try again.")};
}

Error cancelledError()
{
    return {QStringLiteral("cancelled"), QStringLiteral("Printer detection cancelled")};
}

QString newHexId()
{
    return QUuid::createUuid().toString(QUuid::Id128);
}

std::optional<qint64> generationOf(const QJsonValue &value)
{
    if (!value.isDouble())
        return std::nullopt;
    const double number = value.toDouble();
    // Accepts only non-negative whole numbers up to 2^53−1, the largest integer a double holds
    // exactly. So 3 passes, while 3.5, -1 and "3" are rejected.
    if (!std::isfinite(number) || number < 0 || number != std::floor(number) || number > 9007199254740991.0)
        return std::nullopt;
    return qint64(number);
}

QString textOf(const QJsonValue &value)
{
    if (value.isString())
        return value.toString();
    // A number is written as an integer; any other JSON type gives an empty string.
    if (value.isDouble())
        return QString::number(value.toInteger());
    return QString();
}

// The name a printer added without one gets: its model as people read it, as a
// model can hold what would break or reverse the name wherever it is shown. The
// detected model itself stays as the printer sent it (profiles match it).
QString nameOfModel(const QString &model)
{
    // The name is capped at 120 characters after trimming. A model that leaves nothing readable is
    // named "Printer".
    const QString name = readableText(model).trimmed().left(MaxNameLength);
    return name.isEmpty() ? QStringLiteral("Printer") : name;
}

QString availabilityOf(const QJsonObject &snapshot, const QString &group)
{
    const QJsonValue availability = snapshot.value(group).toObject().value(QLatin1String("availability"));
    // A group that is missing, or has a non-string availability, is reported as "unsupported".
    return availability.isString() ? availability.toString() : QStringLiteral("unsupported");
}

// Secrets pass through QByteArray copies; these make sure each copy is wiped.
struct WipedBytes {
    QByteArray bytes;
    ~WipedBytes() { wipeBytes(bytes); }
};

SecureBytes sealedJson(const QByteArray &compact)
{
    WipedBytes copy{compact};
    return SecureBytes(copy.bytes);
}

QJsonArray openCandidates(const SecureBytes &candidates)
{
    WipedBytes copy{candidates.toByteArray()};
    // Bytes that do not decode to a JSON array give an empty array.
    return QJsonDocument::fromJson(copy.bytes).array();
}

// Per-detection state. serial separates a detection from a later one that reuses its requestId,
// candidates holds the sealed JSON list, stage runs from 0 to 4, and probeId is non-empty only
// while a probe is outstanding.
struct Running {
    quint64 serial = 0;
    QString requestId;
    QString host;
    QString printerId;
    QString probeId;
    QString model;
    QString objectId;
    QJsonObject profile;
    SecureBytes candidates;
    int candidateIndex = 0;
    int stage = 0;
    QDateTime startedAt;
    qint64 generation = 0;
    qint64 supportGeneration = 0;
    QPointer<QTimer> timer;
    AutomaticPrinterSetup::Done completion;
};

// A detected configuration with its sealed credentials, kept until consumed, expired, superseded
// by a support generation change, or pushed out by the cap.
struct Finished {
    QString requestId;
    QString host;
    QJsonObject config;
    SecureBytes credentials;
    QDateTime expiresAt;
    qint64 generation = 0;
    qint64 supportGeneration = 0;
};

} // namespace

struct AutomaticPrinterSetup::Impl {
    AutomaticPrinterSetup *q;
    PollingAdapter &adapter;
    Repository &repository;
    CredentialStore &credentials;
    PrinterSupportSource &support;
    Clock clock;
    DetectionTiming timing;
    // running is keyed by requestId and finished by detectionId; each running entry is owned here
    // until finish moves it out.
    std::map<QString, std::unique_ptr<Running>> running;
    std::map<QString, Finished> finished;
    quint64 nextSerial = 0;

    Running *find(const QString &requestId, quint64 serial) const
    {
        const auto it = running.find(requestId);
        // Matching the serial as well as the id makes callbacks of an earlier detection with the
        // same requestId find nothing.
        return it != running.end() && it->second->serial == serial ? it->second.get() : nullptr;
    }

    bool isCurrent(const Running &detection) const
    {
        // With detectionMs 20000, a detection started at time t is current up to t+19999 ms and
        // not at t+20000. Any change of support generation ends it at once.
        return detection.supportGeneration == support.generation()
            && clock() < detection.startedAt.addMSecs(timing.detectionMs);
    }

    void dropInvalid()
    {
        const QDateTime now = clock();
        const qint64 generation = support.generation();
        std::erase_if(finished, [&](const auto &entry) {
            // Drops results that have expired or were made under an older support generation.
            return entry.second.expiresAt <= now || entry.second.supportGeneration != generation;
        });
    }

    void finish(const QString &requestId, Result<QJsonObject> result)
    {
        const auto it = running.find(requestId);
        if (it == running.end())
            return;
        std::unique_ptr<Running> detection = std::move(it->second);
        // The entry leaves running before the completion runs, so a completion that cancels or
        // restarts the same requestId does not find this detection.
        running.erase(it);
        support.cancel(requestId);
        if (detection->timer) {
            detection->timer->stop();
            // deleteLater rather than delete, because finish can run inside this timer's own
            // timeout slot.
            detection->timer->deleteLater();
        }
        if (!detection->probeId.isEmpty())
            adapter.cancel(detection->probeId);
        Done done = std::move(detection->completion);
        // The Running is destroyed before done runs, and done was moved out of it first.
        detection.reset();
        done(std::move(result));
    }

    // Every step after detect runs through here, so nothing it throws escapes a callback.
    template <typename Step>
    void guarded(const QString &requestId, Step &&step)
    {
        try {
            step();
        } catch (const Error &error) {
            finish(requestId, error);
        } catch (...) {
            finish(requestId, unavailable());
        }
    }

    void cancelRequest(const QString &requestId)
    {
        finish(requestId, cancelledError());
        // Also discards any finished result of the same request, so a cancelled request leaves
        // nothing to consume.
        std::erase_if(finished, [&](const auto &entry) { return entry.second.requestId == requestId; });
    }

    void start(const QJsonObject &request, Done &done);
    void onAccess(const QString &requestId, quint64 serial, const Result<QJsonObject> &access);
    QJsonArray candidatesFor(const Running &detection);
    void probe(const QString &requestId, quint64 serial);
    void onReply(const QString &requestId, const QString &probeId, const Result<QJsonObject> &reply);
    void nextCandidate(Running &detection);
    void complete(Running &detection, const QJsonObject &snapshot);
};

AutomaticPrinterSetup::AutomaticPrinterSetup(PollingAdapter &adapter, Repository &repository,
                                             CredentialStore &credentials, PrinterSupportSource &support,
                                             Clock clock, QObject *parent, DetectionTiming timing)
    : QObject(parent),
      d(new Impl{this, adapter, repository, credentials, support, std::move(clock), timing, {}, {}, 0})
{
}

AutomaticPrinterSetup::~AutomaticPrinterSetup()
{
    // Each pending detection's completion receives "cancelled" before the object goes away.
    stop();
}

void AutomaticPrinterSetup::detect(const QJsonObject &request, Done done)
{
    // start sets done to null as soon as it hands the completion on, so these handlers call it
    // only when start threw before taking it.
    try {
        d->start(request, done);
    } catch (const Error &error) {
        if (done)
            done(error);
    } catch (...) {
        if (done)
            done(unavailable());
    }
}

void AutomaticPrinterSetup::Impl::start(const QJsonObject &request, Done &done)
{
    const Result<QString> host = normalizePrinterHost(request.value(QLatin1String("host")).toString());
    if (isError(host))
        return std::exchange(done, nullptr)(errorOf(host));
    const QString requestId = request.value(QLatin1String("requestId")).toString();
    const std::optional<qint64> generation = generationOf(request.value(QLatin1String("generation")));
    if (!isDetectionRequestId(requestId) || !generation)
        return std::exchange(done, nullptr)(Error{QStringLiteral("invalid-input"),
                                                  QStringLiteral("Invalid printer setup request")});

    // A repeated requestId first cancels the earlier detection and its held results, so it is not
    // counted against MaxRunning.
    cancelRequest(requestId);
    dropInvalid();
    if (running.size() >= MaxRunning)
        return std::exchange(done, nullptr)(Error{QStringLiteral("busy"),
                                                  QStringLiteral("Printer detection is busy. Try again.")});

    auto detection = std::make_unique<Running>();
    // printerId is optional, but if present it must validate, or the request fails.
    if (request.contains(QLatin1String("printerId"))) {
        const Result<QString> printerId = validateId(request.value(QLatin1String("printerId")));
        if (isError(printerId))
            return std::exchange(done, nullptr)(errorOf(printerId));
        detection->printerId = std::get<0>(printerId);
    }
    const quint64 serial = ++nextSerial;
    detection->serial = serial;
    detection->requestId = requestId;
    detection->host = std::get<0>(host);
    detection->generation = *generation;
    detection->supportGeneration = support.generation();
    detection->startedAt = clock();
    detection->completion = std::exchange(done, nullptr);

    auto *timer = new QTimer(q);
    timer->setSingleShot(true);
    timer->setTimerType(Qt::PreciseTimer);
    // The serial check keeps a timeout of a replaced detection from finishing its successor.
    QObject::connect(timer, &QTimer::timeout, q, [this, requestId, serial] {
        if (find(requestId, serial))
            finish(requestId, timedOut());
    });
    timer->start(timing.detectionMs);
    detection->timer = timer;
    running.emplace(requestId, std::move(detection));

    // The provision callback may run after this object is gone; the QPointer then skips it.
    QPointer<AutomaticPrinterSetup> guard(q);
    guarded(requestId, [&] {
        support.provision(
            QJsonObject{{QStringLiteral("endpoint"), std::get<0>(host)}, {QStringLiteral("operationId"), requestId}},
            [guard, requestId, serial](Result<QJsonObject> access) {
                if (guard)
                    guard->d->onAccess(requestId, serial, access);
            });
    });
}

void AutomaticPrinterSetup::Impl::onAccess(const QString &requestId, quint64 serial,
                                           const Result<QJsonObject> &access)
{
    Running *detection = find(requestId, serial);
    if (!detection)
        return;
    if (isError(access)) {
        const QString code = errorOf(access).code;
        // Without the cloud's answer the printer may still be reachable by other access.
        if (code != QLatin1String("network") && code != QLatin1String("timeout")
            && code != QLatin1String("http-404"))
            return finish(requestId, errorOf(access));
    }
    guarded(requestId, [&] {
        const QJsonArray list = candidatesFor(*detection);
        // The list is kept sealed between probes, and each probe reopens it.
        detection->candidates = sealedJson(QJsonDocument(list).toJson(QJsonDocument::Compact));
        detection->candidateIndex = 0;
        detection->stage = 0;
        probe(requestId, serial);
    });
}

QJsonArray AutomaticPrinterSetup::Impl::candidatesFor(const Running &detection)
{
    QJsonArray list;
    // Order of candidates: the stored printer's own credentials (only if its normalized host
    // equals the detected one), then stored access for the host, then, if none, SNMP v2c on port
    // 161 with community "public".
    if (!detection.printerId.isEmpty()) {
        const QJsonObject stored = unwrap(repository.printer(detection.printerId));
        const Result<QString> storedHost = normalizePrinterHost(stored.value(QLatin1String("host")).toString());
        if (!stored.isEmpty() && !isError(storedHost) && std::get<0>(storedHost) == detection.host) {
            const QString reference = unwrap(repository.credentialReference(detection.printerId));
            // Credentials are read unless the reference is the printer's own id and the store
            // reports that id as unavailable.
            if (reference != detection.printerId || credentials.mode(reference) != QLatin1String("unavailable")) {
                const SecureBytes secret = unwrap(credentials.read(reference));
                WipedBytes copy{secret.toByteArray()};
                const QJsonObject valid = unwrap(validateCredentials(
                    parseStoredObject(copy.bytes), stored.value(QLatin1String("version")).toString()));
                list.append(QJsonObject{{QStringLiteral("port"), stored.value(QLatin1String("port"))},
                                        {QStringLiteral("credentials"), valid}});
            }
        }
    }
    const QJsonArray access = unwrap(support.storedAccess(detection.host));
    for (const QJsonValue &entry : access) {
        if (list.size() >= MaxCandidates)
            break;
        list.append(QJsonObject{{QStringLiteral("port"), entry.toObject().value(QLatin1String("port"))},
                                {QStringLiteral("credentials"),
                                 entry.toObject().value(QLatin1String("credentials"))}});
    }
    if (list.isEmpty()) {
        list.append(QJsonObject{
            {QStringLiteral("port"), 161},
            {QStringLiteral("credentials"),
             QJsonObject{{QStringLiteral("version"), QStringLiteral("2c")},
                         {QStringLiteral("community"), QStringLiteral("public")}}}});
    }
    return list;
}

void AutomaticPrinterSetup::Impl::probe(const QString &requestId, quint64 serial)
{
    Running *detection = find(requestId, serial);
    // A detection has at most one probe in flight; a second call while one is outstanding does
    // nothing.
    if (!detection || !detection->probeId.isEmpty())
        return;
    if (!isCurrent(*detection))
        return finish(requestId, timedOut());
    const QJsonArray list = openCandidates(detection->candidates);
    // Running past the last candidate ends the detection as unavailable.
    if (detection->candidateIndex >= list.size())
        return finish(requestId, unavailable());
    const QJsonObject candidate = list.at(detection->candidateIndex).toObject();
    const QJsonObject candidateCredentials = candidate.value(QLatin1String("credentials")).toObject();
    // A fresh probe id lets onReply recognise and drop replies to earlier probes.
    const QString probeId = QStringLiteral("detect_") + newHexId();

    QJsonObject target{{QStringLiteral("id"), probeId},
                       {QStringLiteral("name"), QStringLiteral("Printer detection")},
                       {QStringLiteral("host"), detection->host},
                       {QStringLiteral("port"), candidate.value(QLatin1String("port"))},
                       {QStringLiteral("version"), candidateCredentials.value(QLatin1String("version"))}};
    if (detection->stage < 4) {
        // Stages 0 to 3 each query one value: description, object id, the printer name column, and
        // the device status column. The true flag applies to the two columns, in stages 2 and 3.
        static const QString oids[] = {DescriptionOid, ObjectIdOid, PrinterNameColumn, DeviceStatusColumn};
        setSingleQuery(target, oids[detection->stage], detection->stage >= 2, 0);
    } else {
        // Stage 4 asks for a full read shaped by the matched profile and the current catalog
        // revision.
        const QJsonObject catalog = support.catalog();
        target.insert(QStringLiteral("automaticSetup"), true);
        target.insert(QStringLiteral("profileId"), detection->profile.value(QLatin1String("id")));
        target.insert(QStringLiteral("profileRevision"), catalog.value(QLatin1String("revision")));
        target.insert(QStringLiteral("detectedModel"), detection->model);
        target.insert(QStringLiteral("detectedObjectId"), detection->objectId);
        target = unwrap(resolveReaderProfile(catalog, target));
    }
    detection->probeId = probeId;

    // Replies are handled on this object's thread in a later turn of its event loop,
    // never inside request, and only while this object exists.
    QPointer<AutomaticPrinterSetup> guard(q);
    adapter.request(
        target, candidateCredentials,
        [guard, requestId, probeId](Result<QJsonObject> reply) {
            if (!guard)
                return;
            QMetaObject::invokeMethod(
                guard.data(),
                [guard, requestId, probeId, reply] {
                    if (guard)
                        guard->d->onReply(requestId, probeId, reply);
                },
                Qt::QueuedConnection);
        },
        RequestKind::Detection);
}

void AutomaticPrinterSetup::Impl::onReply(const QString &requestId, const QString &probeId,
                                          const Result<QJsonObject> &reply)
{
    const auto it = running.find(requestId);
    // Replies to a probe other than the current one are ignored.
    if (it == running.end() || it->second->probeId != probeId)
        return;
    Running &detection = *it->second;
    // Clearing probeId here allows the next probe.
    detection.probeId.clear();
    // Checked before isCurrent, so a setup change reports "Printer setup changed" rather than a
    // timeout.
    if (detection.supportGeneration != support.generation())
        return finish(requestId, Error{QStringLiteral("cancelled"), QStringLiteral("Printer setup changed")});
    if (!isCurrent(detection))
        return finish(requestId, timedOut());
    const quint64 serial = detection.serial;
    // A busy adapter retries the same stage after busyRetryMs. The retry passes through probe,
    // which checks the serial and the deadline again.
    if (isError(reply) && errorOf(reply).code == QLatin1String("busy")) {
        QTimer::singleShot(timing.busyRetryMs, q, [this, requestId, serial] {
            guarded(requestId, [&] { probe(requestId, serial); });
        });
        return;
    }
    // Other errors read as an empty answer: stage 0 moves to the next candidate, stage 1 goes on
    // with an empty object id, stage 2 goes to stage 3, stage 3 moves on, and stage 4 completes
    // with every reading "unsupported".
    const bool answered = !isError(reply);
    const QJsonObject values = answered ? std::get<0>(reply) : QJsonObject();

    guarded(requestId, [&] {
        switch (detection.stage) {
        case 0: {
            // A blank description means these credentials gave no usable answer, so the next
            // candidate is tried.
            const QString model = printerText(textOf(values.value(DescriptionOid))).left(MaxDetectedText);
            if (model.trimmed().isEmpty())
                return nextCandidate(detection);
            detection.model = model;
            detection.stage = 1;
            return probe(requestId, serial);
        }
        case 1: {
            detection.objectId = textOf(values.value(ObjectIdOid)).left(MaxDetectedText);
            detection.profile = unwrap(matchProfile(
                support.catalog(), QJsonObject{{QStringLiteral("model"), detection.model},
                                               {QStringLiteral("objectId"), detection.objectId}}));
            // A generic profile must be confirmed by a printer name row or a device status row. A
            // specific profile goes straight to the full read.
            const bool generic = detection.profile.value(QLatin1String("readerId")) == QLatin1String("generic");
            detection.stage = generic ? 2 : 4;
            return probe(requestId, serial);
        }
        case 2:
            // If the name column has a row, the status check is skipped.
            detection.stage = hasRowUnder(values, PrinterNameColumn) ? 4 : 3;
            return probe(requestId, serial);
        case 3:
            if (!hasRowUnder(values, DeviceStatusColumn))
                return nextCandidate(detection);
            detection.stage = 4;
            return probe(requestId, serial);
        default:
            return complete(detection, values);
        }
    });
}

// Resets everything learned from the previous candidate, so the next one starts again at stage 0.
void AutomaticPrinterSetup::Impl::nextCandidate(Running &detection)
{
    ++detection.candidateIndex;
    detection.stage = 0;
    detection.model.clear();
    detection.objectId.clear();
    detection.profile = QJsonObject();
    probe(detection.requestId, detection.serial);
}

void AutomaticPrinterSetup::Impl::complete(Running &detection, const QJsonObject &snapshot)
{
    const QString requestId = detection.requestId;
    // The deadline is checked again, since the stage 4 reply can arrive close to it.
    if (!isCurrent(detection))
        return finish(requestId, timedOut());
    const QJsonObject candidate = openCandidates(detection.candidates).at(detection.candidateIndex).toObject();
    const QJsonObject candidateCredentials = candidate.value(QLatin1String("credentials")).toObject();
    const QJsonObject catalog = support.catalog();

    QJsonObject config{
        {QStringLiteral("id"), detection.printerId.isEmpty() ? newHexId() : detection.printerId},
        {QStringLiteral("name"), nameOfModel(detection.model)},
        {QStringLiteral("host"), detection.host},
        {QStringLiteral("port"), candidate.value(QLatin1String("port"))},
        {QStringLiteral("version"), candidateCredentials.value(QLatin1String("version"))},
        {QStringLiteral("profileId"), detection.profile.value(QLatin1String("id"))},
        {QStringLiteral("profileRevision"), catalog.value(QLatin1String("revision"))},
        {QStringLiteral("automaticSetup"), true},
        {QStringLiteral("detectedModel"), detection.model},
        {QStringLiteral("detectedObjectId"), detection.objectId}};
    // counterOids are copied only when the profile defines them.
    if (detection.profile.contains(QLatin1String("counterOids")))
        config.insert(QStringLiteral("counterOids"), detection.profile.value(QLatin1String("counterOids")));

    const QString detectionId = newHexId();
    const QDateTime expiresAt = clock().addMSecs(timing.validityMs);
    // Invalid entries are dropped first, so the cap removes a valid one only when MaxFinished
    // valid results are held.
    dropInvalid();
    while (finished.size() >= MaxFinished)
        finished.erase(finished.begin());
    finished.emplace(detectionId,
                     Finished{requestId, detection.host, config, sealedJson(compactJson(candidateCredentials)),
                              expiresAt, detection.generation, detection.supportGeneration});

    // Credentials stay sealed in the Finished entry and are not part of the result. support is
    // "limited" for the generic reader and "ready" otherwise.
    const QJsonObject result{
        {QStringLiteral("detectionId"), detectionId},
        {QStringLiteral("host"), detection.host},
        {QStringLiteral("brand"), detection.profile.value(QLatin1String("brand"))},
        {QStringLiteral("model"), detection.model},
        {QStringLiteral("support"),
         detection.profile.value(QLatin1String("readerId")) == QLatin1String("generic") ? QStringLiteral("limited")
                                                                                        : QStringLiteral("ready")},
        {QStringLiteral("readings"),
         QJsonObject{{QStringLiteral("status"), availabilityOf(snapshot, QStringLiteral("status"))},
                     {QStringLiteral("supplies"), availabilityOf(snapshot, QStringLiteral("supplies"))},
                     {QStringLiteral("counters"), availabilityOf(snapshot, QStringLiteral("counters"))}}},
        {QStringLiteral("expiresAt"), isoUtc(expiresAt)}};
    finish(requestId, result);
}

void AutomaticPrinterSetup::cancel(const QString &requestId)
{
    d->cancelRequest(requestId);
}

void AutomaticPrinterSetup::stop()
{
    // The ids are collected first because cancelRequest erases entries from running.
    std::vector<QString> ids;
    for (const auto &entry : d->running)
        ids.push_back(entry.first);
    for (const QString &id : ids)
        d->cancelRequest(id);
    d->finished.clear();
}

Result<QJsonObject> AutomaticPrinterSetup::consume(const QString &detectionId, const QString &host,
                                                   qint64 generation)
{
    return resultOf(Error{QStringLiteral("storage"), QStringLiteral("Local storage operation failed")},
                    [&]() -> QJsonObject {
                        d->dropInvalid();
                        const auto it = d->finished.find(detectionId);
                        if (it == d->finished.end())
                            throw Error{QStringLiteral("detection-expired"),
                                        QStringLiteral("Detect this printer again before adding it")};
                        const QString normalized = unwrap(normalizePrinterHost(host));
                        // The host is normalized before comparison, so any spelling that
                        // normalizes to the detected host matches. The generation must equal the
                        // one sent to detect.
                        if (normalized != it->second.host || generation != it->second.generation
                            || it->second.supportGeneration != d->support.generation())
                            throw Error{QStringLiteral("stale-detection"),
                                        QStringLiteral("Printer setup changed. Detect the printer again.")};
                        WipedBytes copy{it->second.credentials.toByteArray()};
                        const QJsonObject result{{QStringLiteral("config"), it->second.config},
                                                 {QStringLiteral("credentials"), parseStoredObject(copy.bytes)}};
                        // Erased after reading, so a second consume of the same id fails.
                        d->finished.erase(it);
                        return result;
                    });
}

bool isDetectionRequestId(const QString &text)
{
    // Accepts a UUID in 8-4-4-4-12 hexadecimal form, either bare or in braces; QUuid must also
    // parse it to a non-null id.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(QStringLiteral(
        "\\{[0-9a-fA-F]{8}(?:-[0-9a-fA-F]{4}){3}-[0-9a-fA-F]{12}\\}"
        "|[0-9a-fA-F]{8}(?:-[0-9a-fA-F]{4}){3}-[0-9a-fA-F]{12}")));
    return pattern.match(text).hasMatch() && !QUuid::fromString(text).isNull();
}

} // namespace kvel
