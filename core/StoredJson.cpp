/*
 * Converts between stored bytes and JSON objects: parsing rejects malformed text and any top-level
 * value other than an object, and writing always uses the compact form.
 */
#include "core/StoredJson.h"

#include "base/Error.h"

#include <QJsonDocument>
#include <QJsonParseError>

namespace kvel {

QJsonObject parseStoredObject(const QByteArray &bytes)
{
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(bytes, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        throw Error{QStringLiteral("corrupt-data"), QStringLiteral("Invalid stored record")};
    return document.object();
}

QByteArray compactJson(const QJsonObject &object)
{
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

} // namespace kvel
