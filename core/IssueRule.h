#pragma once

#include <QJsonObject>
#include <QString>

namespace kvel {

// Whether a printer issue {severity, message} needs somebody's attention.
bool isActionableIssue(const QJsonObject &issue);
// The same rule over a severity and a message held as two texts (stored event rows).
bool isActionableIssue(const QString &severity, const QString &message);
bool isSleepState(const QJsonObject &issue);
QString normalizeIssueMessage(const QJsonObject &issue);

} // namespace kvel
