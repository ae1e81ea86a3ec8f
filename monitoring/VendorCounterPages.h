#pragma once

#include "base/Result.h"

#include <QJsonObject>
#include <QMap>
#include <QString>

// Readers of the counter pages that some printers offer only on their own web
// interface. Both give {"color", "mono", "total"} with color + mono = total, or
// the one error "unsupported-layout": a page that is not fully understood is
// refused whole. Pure functions; the worker thread and the main thread both call
// them.
namespace kvel {

// The largest Ricoh page read, in UTF-8 bytes.
inline constexpr qsizetype kRicohPageLimit = 524288;

// Ricoh "getUnificationCounter.cgi" HTML page, decoded from UTF-8. Runs in time
// linear in the page length whatever the markup.
Result<QJsonObject> parseRicohCounterPage(const QString &page);

// The count of the one row "<any> | label | : | digits" of a section; -1 when the
// section is missing, no row or more than one row has the label, or a labelled
// row's count is not plain digits up to 2^53 - 1.
qint64 findRicohCounter(const QMap<QString, QString> &sections, const QString &section,
                        const QString &label);

// Cell text without tags, with "&amp;" and "&nbsp;" decoded and the ends trimmed.
QString cleanCellText(const QString &html);

// Pantum "/home/api/billing-counter" JSON object (empty when the body was not one).
Result<QJsonObject> parsePantumBillingCounters(const QJsonObject &document);

} // namespace kvel
