/*
 * Shows one printer's "printers.get" result as the inspector's overview: a title, a subtitle with
 * model, address and last check, a coloured health word, supply rows and three lifetime counters.
 * The constructor builds the fixed labels and layouts once. render() rewrites their text and
 * rebuilds the supply rows from scratch through addSupplyRow(). render() stores its input in
 * m_current and m_lowTonerPercent so changeEvent() can repeat it after a palette change, when
 * colours from themedColour and themedStyleSheet must be worked out again. setPlaceholder() only
 * changes what the next render of an empty result shows.
 */
#include "settings-ui/PrinterOverview.h"

#include "base/ReadableText.h"
#include "core/SupplySummary.h"
#include "settings-ui/PrinterStatus.h"
#include "settings-ui/Theme.h"

#include <QEvent>
#include <QGridLayout>
#include <QJsonArray>
#include <QLabel>
#include <QLocale>
#include <QProgressBar>
#include <QTimer>
#include <QVBoxLayout>

namespace kvel {
namespace {

constexpr int maxSupplyRows = 8;
const char *const counterKeys[] = {"total", "mono", "color"};

// Plain text keeps markup in printer-supplied names from being interpreted. Word wrap lets long
// text grow the label's height instead of its width.
QLabel *plainLabel(const QString &text, const char *objectName = nullptr, QWidget *parent = nullptr)
{
    auto *label = new QLabel(text, parent);
    label->setTextFormat(Qt::PlainText);
    label->setWordWrap(true);
    if (objectName != nullptr)
        label->setObjectName(QLatin1String(objectName));
    return label;
}

// Only numbers from 0 to 100 inclusive count, so -1, 150 or a string mean no usable reading.
bool validPercent(const QJsonValue &percent)
{
    return percent.isDouble() && percent.toDouble() >= 0 && percent.toDouble() <= 100;
}

} // namespace

PrinterOverview::PrinterOverview(QWidget *parent)
    : QWidget(parent)
{
    setObjectName(QStringLiteral("printerOverview"));
    // The placeholder shows until the first render.
    m_titleLabel = plainLabel(m_placeholderTitle, "inspectorTitle");
    m_subtitleLabel = plainLabel(m_placeholderHint, "secondaryText");
    m_healthLabel = plainLabel(QString(), "healthStatus");
    // The counter value labels exist before the grid below places them.
    for (QLabel *&value : m_counterValues)
        value = plainLabel(QString(), "counterSummary");

    auto *outer = new QVBoxLayout(this);
    outer->setContentsMargins(16, 16, 16, 16);
    outer->setSpacing(12);

    auto *header = new QHBoxLayout;
    auto *titles = new QVBoxLayout;
    titles->setSpacing(4);
    titles->addWidget(m_titleLabel);
    titles->addWidget(m_subtitleLabel);
    header->addLayout(titles, 1);
    // The health label stays between 160 and 210 pixels wide, so a long status wraps instead of
    // squeezing the titles, which take the spare width.
    m_healthLabel->setMinimumWidth(160);
    m_healthLabel->setMaximumWidth(210);
    m_healthLabel->setAlignment(Qt::AlignRight | Qt::AlignTop);
    header->addWidget(m_healthLabel, 0, Qt::AlignTop);
    outer->addLayout(header);

    auto *body = new QHBoxLayout;
    body->setSpacing(32);
    m_suppliesPanel = new QWidget;
    m_suppliesLayout = new QVBoxLayout(m_suppliesPanel);
    m_suppliesLayout->setContentsMargins(0, 0, 0, 0);
    m_suppliesLayout->setSpacing(10);
    // Supplies and counters share the body width 3 to 2.
    body->addWidget(m_suppliesPanel, 3);
    m_countersPanel = new QWidget;
    m_countersPanel->setMinimumWidth(180);
    auto *grid = new QGridLayout(m_countersPanel);
    grid->setContentsMargins(0, 0, 0, 0);
    grid->setHorizontalSpacing(16);
    grid->setVerticalSpacing(12);
    grid->addWidget(plainLabel(QStringLiteral("Lifetime counters"), "sectionTitle"), 0, 0, 1, 2, Qt::AlignTop);
    const char *const names[] = {"Total", "Mono", "Colour"};
    for (int i = 0; i < 3; ++i) {
        grid->addWidget(plainLabel(QLatin1String(names[i]), "counterSummary"), i + 1, 0, Qt::AlignTop);
        grid->addWidget(m_counterValues[i], i + 1, 1, Qt::AlignTop);
    }
    grid->setColumnStretch(1, 1);
    body->addWidget(m_countersPanel, 2, Qt::AlignTop);
    outer->addLayout(body);
    // The stretch keeps the content at the top.
    outer->addStretch(1);
}

PrinterOverview::~PrinterOverview() = default;

void PrinterOverview::setPlaceholder(const QString &title, const QString &hint)
{
    m_placeholderTitle = title;
    m_placeholderHint = hint;
}

void PrinterOverview::render(const Json &details, int threshold)
{
    m_current = details;
    m_lowTonerPercent = threshold;
    // Removes the previous supply rows. Every item here was added as a widget, and deleting a row
    // widget also deletes its bar and labels. takeAt(0) returns null once the layout is empty.
    while (QLayoutItem *item = m_suppliesLayout->takeAt(0)) {
        delete item->widget();
        delete item;
    }

    const QJsonObject config = details.value(QStringLiteral("config")).toObject();
    const QJsonObject snapshot = details.value(QStringLiteral("snapshot")).toObject();
    // A result without config shows the placeholder, with no supply rows and the counters hidden
    // until a real render shows them again.
    if (config.isEmpty()) {
        m_titleLabel->setText(m_placeholderTitle);
        m_subtitleLabel->setText(m_placeholderHint);
        m_healthLabel->clear();
        m_countersPanel->hide();
        return;
    }

    // The printer's own words are cleaned one by one: the subtitle's line break is ours.
    m_titleLabel->setText(readableText(config.value(QStringLiteral("name")).toString()));
    // A model reading whose value is not a string shows "Model unavailable".
    const QJsonValue model = snapshot.value(QStringLiteral("model")).toObject().value(QStringLiteral("value"));
    m_subtitleLabel->setText((model.isString() ? readableText(model.toString()) : QStringLiteral("Model unavailable"))
                             + QStringLiteral(" · ") + readableText(config.value(QStringLiteral("host")).toString())
                             + QStringLiteral("\nLast checked: ")
                             + formatTime(snapshot.value(QStringLiteral("attemptedAt")).toString(), QString()));

    // printerRow() reshapes the details into the list-row form that statusText() and
    // statusColour() read, so this header agrees with the table's Status column.
    const Json row = printerRow(details);
    m_healthLabel->setText(statusText(row));
    m_healthLabel->setStyleSheet(QStringLiteral("color: ") + statusColour(row).name(QColor::HexRgb)
                                 + QStringLiteral("; font-weight: 600;"));

    const QJsonObject supplies = snapshot.value(QStringLiteral("supplies")).toObject();
    const QJsonArray list = supplies.value(QStringLiteral("value")).toArray();
    const QJsonArray shown = summarySupplies(list, maxSupplyRows);
    // Supplies count as stale when their availability is "failed" or "reachable" is anything but
    // true, including missing or null.
    const bool stale = supplies.value(QStringLiteral("availability")).toString() == QLatin1String("failed")
                       || snapshot.value(QStringLiteral("reachable")) != QJsonValue(true);
    m_suppliesLayout->addWidget(
        plainLabel(stale ? QStringLiteral("Supplies · last known reading") : QStringLiteral("Supplies"), "sectionTitle"));
    // The empty message and the overflow note check the full list, not the shown rows.
    if (list.isEmpty())
        m_suppliesLayout->addWidget(plainLabel(QStringLiteral("No supply readings available."), "secondaryText"));
    for (const QJsonValue &supply : shown)
        addSupplyRow(supply.toObject());
    // For example, eleven readings show the shown rows plus this note.
    if (list.size() > maxSupplyRows)
        m_suppliesLayout->addWidget(plainLabel(QStringLiteral("More supplies in All readings."), "secondaryText"));

    m_countersPanel->show();
    const QJsonObject printCounts = snapshot.value(QStringLiteral("printCounts")).toObject();
    for (int i = 0; i < 3; ++i) {
        const QJsonObject reading = printCounts.value(QLatin1String(counterKeys[i])).toObject();
        const QJsonObject inner = reading.value(QStringLiteral("value")).toObject();
        const QJsonValue count = inner.value(QStringLiteral("value"));
        // "Last known" applies to a failed reading, or to an offline printer that still has a
        // number. Offline without a number shows "Unavailable" alone.
        const bool lastKnown = reading.value(QStringLiteral("availability")).toString() == QLatin1String("failed")
                               || (snapshot.value(QStringLiteral("reachable")) != QJsonValue(true) && count.isDouble());
        // Formatted in the current locale with the fraction dropped, for example 1234567.0 as
        // "1,234,567 pages" in an English locale.
        QString text = count.isDouble() ? QLocale().toString(qint64(count.toDouble())) + QLatin1Char(' ')
                                              + inner.value(QStringLiteral("unit")).toString()
                                        : QStringLiteral("Unavailable");
        if (lastKnown)
            text += QStringLiteral(" · last known");
        m_counterValues[i]->setText(text);
    }
}

void PrinterOverview::addSupplyRow(const QJsonObject &supply)
{
    auto *row = new QWidget;
    auto *layout = new QHBoxLayout(row);
    layout->setContentsMargins(0, 0, 0, 0);
    layout->setSpacing(12);
    const QJsonValue percentValue = supply.value(QStringLiteral("percent"));
    const bool valid = validPercent(percentValue);
    // Truncated, so 19.9 gives 19.
    const int percent = valid ? int(percentValue.toDouble()) : 0;
    // With a threshold of 20, 20% is low and 21% is not. An invalid percent is never low.
    const bool low = valid && percent <= m_lowTonerPercent;

    const QJsonValue description = supply.value(QStringLiteral("description"));
    // A non-string description is named "Supply".
    auto *name = plainLabel(description.isString() ? readableText(description.toString()) : QStringLiteral("Supply"),
                            "secondaryText");
    name->setMinimumWidth(100);
    name->setMaximumWidth(200);
    layout->addWidget(name, 2);
    // Without a valid percent, the row has no bar and shows "Unknown".
    if (valid) {
        auto *bar = new QProgressBar;
        bar->setRange(0, 100);
        bar->setValue(percent);
        bar->setTextVisible(false);
        bar->setFixedHeight(6);
        // The bar carries its supply's name, so assistive tools can tell the bars apart.
        bar->setAccessibleName(name->text());
        bar->setStyleSheet(themedStyleSheet(
            QStringLiteral("QProgressBar {border: none; background: #e2e7ed; border-radius: 3px;} "
                           "QProgressBar::chunk {border-radius: 3px; background: ")
            + supplyColour(supply).name(QColor::HexRgb) + QStringLiteral(";}")));
        layout->addWidget(bar, 3);
    }
    auto *value = plainLabel(valid ? QString::number(percent) + QLatin1Char('%') + (low ? QStringLiteral(" · Low") : QString())
                                   : QStringLiteral("Unknown"),
                             "secondaryText");
    value->setMinimumWidth(78);
    value->setAlignment(Qt::AlignRight | Qt::AlignVCenter);
    // Low values are drawn bold in the warning colour.
    if (low)
        value->setStyleSheet(themedStyleSheet(QStringLiteral("color: #a53c32; font-weight: 600;")));
    layout->addWidget(value, 0);
    m_suppliesLayout->addWidget(row);
}

void PrinterOverview::changeEvent(QEvent *event)
{
    // The base handler runs first, so the widget's own palette handling is kept.
    QWidget::changeEvent(event);
    // Only palette changes matter. The pending flag merges a burst of them into one re-render.
    if (event->type() != QEvent::PaletteChange || m_rerenderPending)
        return;
    m_rerenderPending = true;
    // A 0 ms single shot runs after the pending events. With this as the context object, Qt drops
    // the call if the widget is destroyed first.
    QTimer::singleShot(0, this, [this] {
        m_rerenderPending = false;
        render(m_current, m_lowTonerPercent);
    });
}

} // namespace kvel
