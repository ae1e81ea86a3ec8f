#pragma once

#include <QJsonObject>
#include <QJsonValue>
#include <QList>
#include <QString>

#include <optional>
#include <vector>

namespace kvel::test {

// A recorded SNMP agent in the .snmprec form: one "OID|TYPE|VALUE" line per variable,
// TYPE the BER tag number, a trailing "x" on TYPE for a hex-encoded VALUE.
class SnmpRec {
public:
    // Empty when the file cannot be read or a line is malformed (error says which).
    static std::optional<SnmpRec> load(const QString &path, QString *error = nullptr);
    static std::optional<SnmpRec> parse(const QByteArray &text, QString *error = nullptr);

    // A recording's text with one more variable ("TYPE|VALUE" given) in OID order.
    static QByteArray withVariable(const QByteArray &text, const QString &oid, const QByteArray &typeAndValue);

    qsizetype size() const { return qsizetype(m_entries.size()); }

    // The value as the SNMP client stores it in a poll stream (numbers, dotted OIDs,
    // {"octets": Base64}); undefined when absent or of a type the client does not take.
    QJsonValue value(const QString &oid) const;

    // The raw poll that a full poll of this agent would produce: the six standard
    // streams, "mapped:" streams for config "counterOids" and the Pantum streams when
    // config "readerProfile" names the reader "pantum-snmp".
    QJsonObject rawPoll(const QJsonObject &config,
                        const QString &attemptedAt = QStringLiteral("2026-01-05T09:00:00.000Z")) const;

private:
    struct Entry {
        QList<quint32> arcs;
        QString oid;
        QJsonValue value;
    };

    const Entry *find(const QString &oid) const;
    QJsonObject scalarStream(const QString &oid) const;
    QJsonObject walkStream(const QString &root) const;

    std::vector<Entry> m_entries; // ascending OID order
};

} // namespace kvel::test
