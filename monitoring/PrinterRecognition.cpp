/*
 * Holds the OIDs that set a printer apart from other SNMP agents, plus two helpers for recognition
 * queries: a check of a walk reply for rows under a column, and the setup of a one-OID query.
 */
#include "monitoring/PrinterRecognition.h"

#include <QJsonArray>

namespace kvel {

const QString DescriptionOid = QStringLiteral("1.3.6.1.2.1.1.1.0");
const QString PrinterNameColumn = QStringLiteral("1.3.6.1.2.1.43.5.1.1.16");
const QString DeviceStatusColumn = QStringLiteral("1.3.6.1.2.1.25.3.5.1.1");

bool hasRowUnder(const QJsonObject &reply, const QString &column)
{
    // The trailing dot keeps a column from matching a longer sibling, e.g. column ...1.16 against
    // key ...1.160.1.
    const QString prefix = column + QLatin1Char('.');
    for (auto it = reply.begin(); it != reply.end(); ++it) {
        if (it.key().startsWith(prefix))
            return true;
    }
    return false;
}

void setSingleQuery(QJsonObject &target, const QString &oid, bool next, int retries)
{
    target.insert(QStringLiteral("queryOids"), QJsonArray{oid});
    target.insert(QStringLiteral("queryNext"), next);
    target.insert(QStringLiteral("requestTimeoutMs"), 1000);
    target.insert(QStringLiteral("requestRetries"), retries);
}

} // namespace kvel
