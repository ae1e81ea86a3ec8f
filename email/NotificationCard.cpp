/*
 * Turns a delivery into the notification card: a title, a severity and a list of text lines taken
 * from its snapshot and conditions. buildCard writes the printer details, the condition messages
 * and the counter and supply sections. Every line goes through appendCardLine, so it is made
 * readable and bounded in length. readingText and the section helpers read readings shaped as
 * {"availability", "value"}, showing anything neither available nor stale as Unavailable.
 */
#include "email/NotificationCard.h"

#include "base/CountedText.h"
#include "base/ReadableText.h"
#include "core/SupplySummary.h"
#include "core/TextCut.h"
#include "email/Conditions.h"
#include "email/model/Settings.h"

#include <algorithm>

namespace kvel::email {
namespace {

constexpr qsizetype maxLineLength = 512;
constexpr int maxEventLines = 32;
constexpr int maxSectionReadings = 7;

const QString unavailable = QStringLiteral("Unavailable");

// Prefers a string displayTime from the snapshot, then attemptedAt, then the delivery's creation
// time; with none valid it reads Unavailable.
QString observedText(const Delivery &delivery)
{
    const QJsonValue displayTime = delivery.snapshot.value(QStringLiteral("displayTime"));
    if (displayTime.isString())
        return displayTime.toString();
    QDateTime time =
        QDateTime::fromString(delivery.snapshot.value(QStringLiteral("attemptedAt")).toString(), Qt::ISODateWithMs);
    if (!time.isValid())
        time = delivery.createdAt;
    return time.isValid() ? time.toUTC().toString(Qt::ISODate) + QStringLiteral(" UTC") : unavailable;
}

QString counterLine(const QJsonObject &counter)
{
    return QStringLiteral("Counter ") + jsonText(counter.value(QStringLiteral("index"))) + QStringLiteral(": ")
           + jsonText(counter.value(QStringLiteral("value"))) + QLatin1Char(' ')
           + counter.value(QStringLiteral("unit")).toString();
}

// A missing description reads Toner. A numeric, non-negative percent prints with six significant
// digits, so 15 gives 15% and 12.3456789 gives 12.3457%; anything else reads Unavailable.
QString supplyLine(const QJsonObject &supply)
{
    const QJsonValue description = supply.value(QStringLiteral("description"));
    const QJsonValue percent = supply.value(QStringLiteral("percent"));
    return (description.isString() ? description.toString() : QStringLiteral("Toner")) + QStringLiteral(": ")
           + (percent.isDouble() && percent.toDouble() >= 0 ? printfNumber(percent.toDouble(), 6) + QLatin1Char('%')
                                                            : unavailable);
}

// Keeps at most limit leading values in order; counters use it to choose the values shown.
QJsonArray firstReadings(const QJsonArray &values, qsizetype limit)
{
    QJsonArray first;
    for (qsizetype i = 0; i < std::min(values.size(), limit); ++i)
        first.append(values.at(i));
    return first;
}

void appendSection(QJsonArray &lines, const QString &heading, const QJsonObject &reading,
                   QString (*line)(const QJsonObject &), QJsonArray (*shown)(const QJsonArray &, qsizetype))
{
    const QString availability = reading.value(QStringLiteral("availability")).toString();
    // Any availability other than available or stale, including a missing one, gives a single
    // Unavailable line.
    if (availability != QLatin1StringView("available") && availability != QLatin1StringView("stale")) {
        appendCardLine(lines, heading + QStringLiteral(": Unavailable"));
        return;
    }
    // Stale readings are still listed, after a line that marks them stale.
    if (availability == QLatin1StringView("stale"))
        appendCardLine(lines, heading + QStringLiteral(": Stale readings"));
    const QJsonArray values = reading.value(QStringLiteral("value")).toArray();
    if (values.isEmpty())
        appendCardLine(lines, heading + QStringLiteral(": Unavailable"));
    for (const QJsonValue &value : shown(values, maxSectionReadings))
        appendCardLine(lines, line(value.toObject()));
    // The omission line depends on the full count of values, not on how many shown returned.
    if (values.size() > maxSectionReadings)
        appendCardLine(lines, heading + QStringLiteral(": additional readings omitted"));
}

QString severityOf(const QList<Event> &conditions)
{
    // Attention outranks everything: one unreachable, jam or empty-paper condition is enough.
    // Recovered needs every condition to be a recovery, and an empty list reads Warning; the
    // sample's one low-toner condition is a Warning.
    const auto attention = [](const Event &e) {
        return e.event == Unreachable || e.event == PaperJam || e.event == PaperEmpty;
    };
    if (std::any_of(conditions.begin(), conditions.end(), attention))
        return QStringLiteral("Attention required");
    const auto recovered = [](const Event &e) { return e.event == Recovery; };
    if (!conditions.isEmpty() && std::all_of(conditions.begin(), conditions.end(), recovered))
        return QStringLiteral("Recovered");
    return QStringLiteral("Warning");
}

} // namespace

// For example, printfNumber(12345, 16) gives 12345 and printfNumber(0.1, 6) gives 0.1.
QString printfNumber(double value, int significantDigits)
{
    // QString::asprintf formats numbers in the C locale.
    return QString::asprintf("%.*g", significantDigits, value);
}

void appendCardLine(QJsonArray &lines, const QString &text)
{
    QString line = readableText(text);
    // A line over 512 characters is cut with cutText at 511 and gains an ellipsis character at the
    // end.
    if (line.size() > maxLineLength)
        line = cutText(line, maxLineLength - 1) + QChar(0x2026);
    lines.append(line);
}

QString readingText(const QJsonValue &reading)
{
    const QJsonObject object = reading.toObject();
    const QString availability = object.value(QStringLiteral("availability")).toString();
    const QJsonValue value = object.value(QStringLiteral("value"));
    // Strings are used as they are and numbers print with up to 16 significant digits; any other
    // value is treated as empty.
    const QString raw = value.isString()   ? value.toString()
                        : value.isDouble() ? printfNumber(value.toDouble(), 16)
                                           : QString();
    // A stale empty value reads "Stale: last reading"; an available empty value falls through to
    // Unavailable.
    if (availability == QLatin1StringView("stale"))
        return QStringLiteral("Stale: ") + (raw.isEmpty() ? QStringLiteral("last reading") : raw);
    if (availability == QLatin1StringView("available") && !raw.isEmpty())
        return raw;
    return unavailable;
}

QJsonObject buildCard(const Delivery &delivery)
{
    const QJsonObject &snapshot = delivery.snapshot;
    const QJsonValue name = snapshot.value(QStringLiteral("name"));
    const QJsonValue host = snapshot.value(QStringLiteral("host"));

    QJsonArray lines;
    appendCardLine(lines, QStringLiteral("Printer: ") + (name.isString() ? name.toString() : delivery.printerId));
    appendCardLine(lines, QStringLiteral("Model: ") + readingText(snapshot.value(QStringLiteral("model"))));
    appendCardLine(lines, QStringLiteral("Address: ") + (host.isString() ? host.toString() : unavailable));
    appendCardLine(lines, QStringLiteral("Serial: ") + readingText(snapshot.value(QStringLiteral("serial"))));
    appendCardLine(lines, QStringLiteral("Observed: ") + observedText(delivery));
    // At most 32 condition messages are shown; with 40 conditions the other eight become one
    // counted line.
    for (qsizetype i = 0; i < std::min<qsizetype>(delivery.conditions.size(), maxEventLines); ++i)
        appendCardLine(lines, delivery.conditions.at(i).message);
    if (delivery.conditions.size() > maxEventLines)
        appendCardLine(lines, countedText(delivery.conditions.size() - maxEventLines, QStringLiteral("additional event"),
                                          QStringLiteral("additional events")));
    // Counters show their first readings; supplies go through summarySupplies to choose the ones
    // shown.
    appendSection(lines, QStringLiteral("Counters"), snapshot.value(QStringLiteral("counters")).toObject(),
                  counterLine, firstReadings);
    appendSection(lines, QStringLiteral("Supplies"), snapshot.value(QStringLiteral("supplies")).toObject(),
                  supplyLine, summarySupplies);

    // A snapshot marked sample, as sampleDelivery makes, gets the sample title.
    const bool sample = snapshot.value(QStringLiteral("sample")).toBool(false);
    return QJsonObject{
        {QStringLiteral("title"), sample ? QStringLiteral("Inkrow · Sample notification")
                                         : QStringLiteral("Inkrow · Printer notification")},
        {QStringLiteral("severity"), severityOf(delivery.conditions)},
        {QStringLiteral("lines"), lines}};
}

} // namespace kvel::email
