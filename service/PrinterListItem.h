#pragma once

#include <QJsonObject>
#include <QString>

namespace kvel {

// The list form of a printer's merged latest readings: "attemptedAt", "reachable",
// "printCounts" and the mark of a poll without credentials when present, then "model", "status" and "supplies" always, with long
// texts cut and at most 8 supplies, so a page of 50 printers stays small.
QJsonObject snapshotSummary(const QJsonObject &latest);

// One "printers.list" entry: the stored configuration with its "rowId", the summary
// of its latest readings, its credential mode and "canPoll".
QJsonObject printerListItem(const QJsonObject &config, const QJsonObject &latest,
                            const QString &credentialMode);

} // namespace kvel
