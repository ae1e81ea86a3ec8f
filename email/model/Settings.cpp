/*
 * Validates email settings documents and writes settings back as JSON. readSettings checks the
 * smtp and preferences objects member by member, normalises the host and addresses, and fills in
 * the port and security defaults; every refusal throws the same error. parseSettings wraps it to
 * return a Result. Event kinds map to names by their index in one table, which both directions
 * use.
 */
#include "email/model/Settings.h"

#include <QJsonArray>
#include <QRegularExpression>

#include <array>
#include <cmath>

namespace kvel::email {
namespace {

constexpr int maxRecipients = 20;
constexpr int maxAddressLength = 254;
constexpr int maxLocalPartLength = 64;

// The index is the EventKind value: "paper-jam" at 2 is PaperJam and "recovery" at 6 is Recovery.
// eventName and readEvents both depend on this order.
const std::array<QLatin1StringView, 7> eventNames{
    QLatin1StringView("unreachable"), QLatin1StringView("low-toner"),  QLatin1StringView("paper-jam"),
    QLatin1StringView("paper-empty"), QLatin1StringView("cover-open"), QLatin1StringView("other-fault"),
    QLatin1StringView("recovery")};

// Every refusal, whichever member caused it, throws this one code and message.
[[noreturn]] void refuse()
{
    throw Error{QStringLiteral("invalid-email-settings"),
                QStringLiteral("Check email addresses, events and SMTP settings")};
}

// Whole-text patterns: anchoredPattern also refuses a trailing line feed.
const QRegularExpression &addressPattern()
{
    // The local part uses only the listed characters and no '@'; the domain starts and ends with a
    // letter or digit. The pattern allows consecutive dots, which normaliseAddress refuses
    // separately.
    static const QRegularExpression pattern(QRegularExpression::anchoredPattern(
        QStringLiteral("[A-Za-z0-9.!#$%&'*+/=?^_`{|}~-]+@[A-Za-z0-9](?:[A-Za-z0-9.-]*[A-Za-z0-9])?")));
    return pattern;
}

const QRegularExpression &hostPattern()
{
    static const QRegularExpression pattern(
        QRegularExpression::anchoredPattern(QStringLiteral("[A-Za-z0-9](?:[A-Za-z0-9.-]*[A-Za-z0-9])?")));
    return pattern;
}

// Values below 0x20 include tab, carriage return and line feed; 0x7f is DEL.
bool hasControlCharacter(const QString &text)
{
    for (const QChar c : text) {
        if (c.unicode() < 0x20 || c.unicode() == 0x7f)
            return true;
    }
    return false;
}

QJsonObject objectMember(const QJsonObject &document, const QString &name)
{
    const QJsonValue value = document.value(name);
    if (!value.isObject())
        refuse();
    return value.toObject();
}

QJsonArray arrayMember(const QJsonObject &object, const QString &name)
{
    const QJsonValue value = object.value(name);
    if (!value.isArray())
        refuse();
    return value.toArray();
}

quint16 readPort(const QJsonObject &smtp, Security security)
{
    if (!smtp.contains(QStringLiteral("port")))
        return security == Security::Tls ? 465 : 587;
    // A non-numeric port reads as -1 and is refused. 587.5 fails the floor check, and 70000 fails
    // the range check.
    const double port = smtp.value(QStringLiteral("port")).toDouble(-1);
    if (!std::isfinite(port) || port != std::floor(port) || port < 1 || port > 65535)
        refuse();
    return quint16(port);
}

QStringList readRecipients(const QJsonArray &values)
{
    QStringList recipients;
    for (const QJsonValue &value : values) {
        if (!value.isString() || hasControlCharacter(value.toString()))
            refuse();
        const QString address = normaliseAddress(value.toString().trimmed());
        if (recipients.contains(address))
            continue;
        recipients.append(address);
        // Checked after a new address is added, so the 21st distinct address is refused, while
        // repeated addresses never count.
        if (recipients.size() > maxRecipients)
            refuse();
    }
    return recipients;
}

std::set<int> readEvents(const QJsonArray &values)
{
    std::set<int> events;
    for (const QJsonValue &value : values) {
        int kind = 0;
        // A linear search over the seven names. A non-string value matches none of them, ends at 7
        // and is refused; duplicate names collapse in the set.
        while (kind < int(eventNames.size()) && value != QJsonValue(QString(eventNames[kind])))
            ++kind;
        if (kind == int(eventNames.size()))
            refuse();
        events.insert(kind);
    }
    return events;
}

} // namespace

QString eventName(int kind)
{
    return kind >= 0 && kind < int(eventNames.size()) ? QString(eventNames[kind]) : QString();
}

QString readSettingString(const QJsonObject &object, const QString &name, int maximum)
{
    const QJsonValue value = object.value(name);
    // An absent member reads as empty text; null, numbers and other types are refused.
    if (!value.isUndefined() && !value.isString())
        refuse();
    const QString text = value.toString();
    if (hasControlCharacter(text) || text.size() > maximum)
        refuse();
    return text.trimmed();
}

QString normaliseAddress(const QString &text)
{
    if (text.size() > maxAddressLength || !addressPattern().match(text).hasMatch()
        || text.contains(QLatin1StringView("..")))
        refuse();
    // The pattern allows only one '@', so its index equals the local-part length: 64 passes and 65
    // is refused.
    const qsizetype at = text.lastIndexOf(QLatin1Char('@'));
    if (at > maxLocalPartLength)
        refuse();
    // Only the domain is lower-cased; the local part keeps its case.
    return text.left(at + 1) + text.mid(at + 1).toLower();
}

Settings readSettings(const QJsonObject &document)
{
    const QJsonObject smtp = objectMember(document, QStringLiteral("smtp"));
    const QJsonObject preferences = objectMember(document, QStringLiteral("preferences"));

    Settings settings;
    // The host is lower-cased before the pattern check. An empty host passes here and is refused
    // only when notifications are enabled.
    settings.host = readSettingString(smtp, QStringLiteral("host"), 253).toLower();
    settings.username = readSettingString(smtp, QStringLiteral("username"), 256);
    settings.senderName = readSettingString(smtp, QStringLiteral("senderName"), 256);
    settings.senderEmail = readSettingString(smtp, QStringLiteral("senderEmail"), 254);
    if (!settings.host.isEmpty()
        && (!hostPattern().match(settings.host).hasMatch() || settings.host.contains(QLatin1StringView(".."))))
        refuse();
    if (!settings.senderEmail.isEmpty())
        settings.senderEmail = normaliseAddress(settings.senderEmail);

    // Empty text or "starttls" keeps the StartTls default. Security is read before the port
    // because the default port depends on it.
    const QString security = readSettingString(smtp, QStringLiteral("security"), 16);
    if (security == QLatin1StringView("tls"))
        settings.security = Security::Tls;
    else if (!security.isEmpty() && security != QLatin1StringView("starttls"))
        refuse();
    settings.port = readPort(smtp, settings.security);

    const QJsonValue enabled = preferences.value(QStringLiteral("enabled"));
    if (!enabled.isBool())
        refuse();
    settings.enabled = enabled.toBool();
    const QJsonArray recipients = arrayMember(preferences, QStringLiteral("recipients"));
    const QJsonArray events = arrayMember(preferences, QStringLiteral("events"));
    settings.recipients = readRecipients(recipients);
    settings.events = readEvents(events);

    // Disabled settings may be incomplete. Enabling them requires a host, a sender, at least one
    // recipient and at least one event.
    if (settings.enabled
        && (settings.host.isEmpty() || settings.senderEmail.isEmpty() || settings.recipients.isEmpty()
            || settings.events.empty()))
        refuse();
    return settings;
}

Result<Settings> parseSettings(const QJsonObject &document)
{
    return resultOf(Error{QStringLiteral("storage"), QStringLiteral("Local storage operation failed")},
                    [&] { return readSettings(document); });
}

QJsonObject settingsToJson(const Settings &settings)
{
    QJsonArray events;
    for (const int kind : settings.events)
        events.append(eventName(kind));
    // Every member is written, with security always named, so readSettings finds no absent member
    // when reading this back.
    return QJsonObject{
        {QStringLiteral("smtp"),
         QJsonObject{{QStringLiteral("host"), settings.host},
                     {QStringLiteral("port"), int(settings.port)},
                     {QStringLiteral("security"), settings.security == Security::Tls ? QStringLiteral("tls")
                                                                                      : QStringLiteral("starttls")},
                     {QStringLiteral("username"), settings.username},
                     {QStringLiteral("senderName"), settings.senderName},
                     {QStringLiteral("senderEmail"), settings.senderEmail}}},
        {QStringLiteral("preferences"),
         QJsonObject{{QStringLiteral("enabled"), settings.enabled},
                     {QStringLiteral("recipients"), QJsonArray::fromStringList(settings.recipients)},
                     {QStringLiteral("events"), events}}},
        {QStringLiteral("generation"), settings.generation}};
}

} // namespace kvel::email
