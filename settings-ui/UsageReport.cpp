// "Usage by period": the filters, the rows of a usage job in pages of 50.
#include "base/ReadableText.h"
#include "settings-ui/JsonNumber.h"
#include "settings-ui/ReportsPanelImpl.h"

#include <QComboBox>
#include <QDateEdit>
#include <QJsonArray>
#include <QLabel>
#include <QLineEdit>
#include <QTableWidget>

namespace kvel {
namespace {

// A page with more rows is refused as a whole through fail, not cut to fit.
constexpr qsizetype maxRowsPerPage = 50;

// Columns in table order, each read from the row object by this key; the notes follow as the
// seventh column.
const char *const rowFields[] = {"name", "period", "unit", "color", "mono", "total"};

// Numbers as whole numbers, anything else as its text on one line (null and missing:
// empty); names come from printers.
QString cellText(const QJsonValue &value)
{
    // Any JSON number goes through wholeNumber. A bool, array or object reads as an empty cell,
    // since toString gives an empty string for anything that is not a string.
    return value.isDouble() ? QString::number(wholeNumber(value)) : readableText(value.toString());
}

// Joins the strings of a notes array, e.g. ["a", "b"] gives "a; b". A missing or non-array value
// gives an empty cell, and non-string entries give empty parts.
QString notesText(const QJsonValue &notes)
{
    QStringList texts;
    for (const QJsonValue &note : notes.toArray())
        texts.append(note.toString());
    return texts.join(QStringLiteral("; "));
}

} // namespace

QJsonObject ReportsPanel::Impl::usageFilters() const
{
    return {{"from", fromDate->date().toString(Qt::ISODate)},
            {"to", toDate->date().toString(Qt::ISODate)},
            {"group", groupBox->currentText()},
            {"timezone", timezoneEdit->text()}};
}

void ReportsPanel::Impl::showUsage(const QJsonObject &firstPage)
{
    // A refused first page returns before running, the stage and the status text are touched.
    if (!showUsagePage(firstPage))
        return;
    running = false;
    stage = QStringLiteral("viewing");
    statusLabel->setText(
        QStringLiteral("Usage calculated. Blank counts have insufficient comparable readings; see coverage notes."));
    updateControls();
}

bool ReportsPanel::Impl::showUsagePage(const QJsonObject &page)
{
    const QJsonArray rows = page.value(QStringLiteral("rows")).toArray();
    if (rows.size() > maxRowsPerPage) {
        fail(QStringLiteral("Usage page exceeds limit"));
        return false;
    }
    // setRowCount drops any rows left from an earlier page, so the table shows one page at a time.
    // The tooltip repeats a cell's full text for cells too narrow to show it.
    usageTable->setRowCount(int(rows.size()));
    for (int row = 0; row < rows.size(); ++row) {
        const QJsonObject usage = rows.at(row).toObject();
        QStringList texts;
        for (const char *field : rowFields)
            texts.append(cellText(usage.value(QLatin1String(field))));
        texts.append(notesText(usage.value(QStringLiteral("notes"))));
        for (int column = 0; column < texts.size(); ++column) {
            auto *item = new QTableWidgetItem(texts.at(column));
            item->setToolTip(texts.at(column));
            usageTable->setItem(row, column, item);
        }
    }
    // A missing or empty cursor marks the last page, and nextRows then does nothing.
    nextCursor = page.value(QStringLiteral("nextCursor")).toString();
    updateControls();
    return true;
}

void ReportsPanel::Impl::nextRows()
{
    // Does nothing while a request runs, before a job exists, or after the last page.
    if (running || jobId.isEmpty() || nextCursor.isEmpty())
        return;
    // running is set before the call, so updateControls can show it and a second request cannot
    // start until this page arrives.
    running = true;
    updateControls();
    call(QStringLiteral("reports.page"), {{"jobId", jobId}, {"cursor", nextCursor}}, [this](const QJsonObject &page) {
        if (!showUsagePage(page))
            return;
        running = false;
        updateControls();
    });
}

} // namespace kvel
