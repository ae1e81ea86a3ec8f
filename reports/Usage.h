#pragma once

#include "base/Result.h"
#include "reports/ReportSource.h"

#include <QJsonObject>
#include <QString>
#include <QStringList>

#include <functional>
#include <memory>

namespace kvel {

// Pages printed per printer and per day or month in a date window, for the colour,
// black-and-white and total counters, from the differences between consecutive
// stored readings. Intervals that cannot be attributed reliably are left out and the
// row's notes say why. The rows are built into a scratch "usage.sqlite" in a private
// temporary folder of this object, made inside workFolder (the report job's
// workspace), and served from there.
//
// Used by one thread at a time: the builder, then whichever thread pages.
class Usage {
public:
    Usage(QString databasePath, CancelCheck cancelled, const QString &workFolder);
    ~Usage();
    Usage(const Usage &) = delete;
    Usage &operator=(const Usage &) = delete;

    // {"rows", "nextCursor", "hasMore"}: up to limit (1..50) rows from the decimal
    // offset cursor ("" for 0, at most 1000000), newest period first. Builds the
    // scratch database first unless it already holds these parameters.
    Result<QJsonObject> page(const QJsonObject &filters, const QString &cursor, int limit);

    // Every row in page order in one forward pass, so a full export is linear in its
    // rows (offset paging would read the skipped rows again for every page). Throws
    // Error; visit may throw to stop.
    void scan(const QJsonObject &filters, const std::function<void(const QJsonObject &row)> &visit);

    // Makes the scratch database match the parameters; throws Error.
    void build(const QJsonObject &filters);
    void throwIfCancelled() const;

private:
    struct Impl;
    std::unique_ptr<Impl> d;
};

// {"from", "to", "group", "timezone"} checked and normalised (a missing time zone is
// the system's), else "invalid-input" / "Choose valid dates within one year, grouping
// and timezone".
QJsonObject normalizeUsageParams(const QJsonObject &filters);

// Appends a coverage note to a row's notes unless it is already there.
void addUsageNote(QStringList &notes, const QString &text);

} // namespace kvel
