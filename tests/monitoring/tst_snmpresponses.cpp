/*
 * Drives the SNMP response handling with hand-built Net-SNMP PDUs: conversion of raw values to
 * JSON, checking of OID text, and how a walk or scalar stream takes response rows. Response
 * assembles a response PDU from OID text, type and raw value, and WalkFixture ties a Stream to its
 * own RequestState, where request-wide flags such as reachable, limit and valueCount show up. Each
 * stream test feeds one or more PDUs to takeStreamResponse and then checks the stream's done,
 * complete and unsupported flags and its stored values. initializeNetSnmp runs once before any
 * test.
 */
#include "monitoring/NetSnmp.h"
#include "monitoring/SnmpRequest.h"

#include <QJsonObject>
#include <QTest>

using namespace kvel;
using namespace kvel::snmp;

namespace {

// Lets unique_ptr own a PDU and release it through the library's own free routine rather than
// delete.
struct PduDeleter {
    void operator()(netsnmp_pdu *pdu) const { snmp_free_pdu(pdu); }
};
using Pdu = std::unique_ptr<netsnmp_pdu, PduDeleter>;

// A response PDU built from "OID" / type / value rows.
class Response {
public:
    // Starts as an empty response-type PDU; each builder call appends one variable binding, so
    // rows reach takeStreamResponse in call order.
    Response() : m_pdu(snmp_pdu_create(SNMP_MSG_RESPONSE)) {}

    // The value is passed as the raw bytes of a long, so the type byte decides how the library
    // reads it; bindingLimitIsPerRequest uses this to send counters.
    Response &integer(const QString &name, long value, u_char type = ASN_INTEGER)
    {
        return add(name, type, &value, sizeof value);
    }
    Response &text(const QString &name, const QByteArray &bytes)
    {
        return add(name, ASN_OCTET_STR, bytes.constData(), size_t(bytes.size()));
    }
    // Adds a binding with no value at all, for exception types such as end of MIB view or no such
    // object.
    Response &exception(const QString &name, u_char type) { return add(name, type, nullptr, 0); }

    const netsnmp_pdu &pdu() const { return *m_pdu; }

private:
    // Shared by every builder call; a test OID that does not parse aborts the run instead of
    // silently dropping a row the test relies on.
    Response &add(const QString &name, u_char type, const void *value, size_t length)
    {
        oid parsed[MAX_OID_LEN];
        size_t parsedLength = 0;
        if (!parseOid(name, parsed, &parsedLength))
            qFatal("bad test OID");
        snmp_pdu_add_variable(m_pdu.get(), parsed, parsedLength, type, value, length);
        return *this;
    }

    Pdu m_pdu;
};

// Runs toJsonValue on a lone stack binding that holds the given raw bytes. The value is cleared
// again before returning so that any storage the library attached to the binding is released,
// because this binding is never passed to a free routine.
QJsonValue converted(u_char type, const void *value, size_t length, ValueMode mode)
{
    netsnmp_variable_list binding{};
    binding.type = type;
    snmp_set_var_value(&binding, value, length);
    const QJsonValue result = toJsonValue(binding, mode);
    snmp_set_var_value(&binding, nullptr, 0);
    return result;
}

// state is declared before stream, so it is built first and destroyed last, and the stream's
// pointer to it stays valid for the fixture's whole life.
struct WalkFixture {
    RequestState state;
    Stream stream;

    // scalar marks a single GET of one object rather than a walk under the root.
    explicit WalkFixture(const QString &root, bool scalar = false)
    {
        stream.request = &state;
        stream.name = QStringLiteral("test");
        stream.setRoot(root);
        stream.scalar = scalar;
    }
};

} // namespace

class TestSnmpResponses : public QObject {
    Q_OBJECT

private slots:
    void initTestCase() { initializeNetSnmp(); }

    void convertsValues_data()
    {
        QTest::addColumn<int>("type");
        QTest::addColumn<QByteArray>("value");
        QTest::addColumn<bool>("octets");
        QTest::addColumn<QJsonValue>("expected");

        // Packs the raw bytes of a long, the form integer-like values are given to the binding in.
        const auto number = [](long value) {
            return QByteArray(reinterpret_cast<const char *>(&value), sizeof value);
        };
        // Splits a 64-bit count into the high and low 32-bit halves of a counter64; 2^53-1 gives
        // high 0x1fffff and low 0xffffffff.
        const auto wide = [](quint64 value) {
            counter64 raw{u_long(value >> 32), u_long(value & 0xffffffffu)};
            return QByteArray(reinterpret_cast<const char *>(&raw), sizeof raw);
        };
        const oid sysObjectId[] = {1, 3, 6, 1, 4, 1, 11};
        const QByteArray oidBytes(reinterpret_cast<const char *>(sysObjectId), sizeof sysObjectId);
        const oid single[] = {1};
        const QByteArray oneArc(reinterpret_cast<const char *>(single), sizeof single);
        const QJsonValue undefined(QJsonValue::Undefined);

        QTest::addRow("negative integer") << int(ASN_INTEGER) << number(-2) << false << QJsonValue(-2);
        // The counter32 maximum must come back as 4294967295, so its top bit is read as part of
        // the value, not as a sign.
        QTest::addRow("counter32 max is unsigned")
            << int(ASN_COUNTER) << number(4294967295L) << false << QJsonValue(4294967295.0);
        QTest::addRow("gauge") << int(ASN_GAUGE) << number(77) << false << QJsonValue(77);
        QTest::addRow("timeticks") << int(ASN_TIMETICKS) << number(123456) << false << QJsonValue(123456);
        QTest::addRow("counter64 2^53-1")
            << int(ASN_COUNTER64) << wide(9007199254740991ULL) << false
            << QJsonValue(qint64(9007199254740991LL));
        // 2^53, one past the 2^53-1 of the row above, converts to undefined rather than to an
        // inexact number.
        QTest::addRow("counter64 2^53") << int(ASN_COUNTER64) << wide(9007199254740992ULL)
                                        << false << undefined;
        QTest::addRow("text mode") << int(ASN_OCTET_STR) << QByteArray("Gr\xc3\xbc\xc3\x9f") << false
                                   << QJsonValue(QStringLiteral("Grüß"));
        // Bytes that are not text come back wrapped in an object under an octets key when octets
        // mode is asked for.
        QTest::addRow("octets mode") << int(ASN_OCTET_STR) << QByteArray("\x00\xff", 2) << true
                                     << QJsonValue(QJsonObject{{"octets", "AP8="}});
        QTest::addRow("object id") << int(ASN_OBJECT_ID) << oidBytes << false
                                   << QJsonValue(QStringLiteral("1.3.6.1.4.1.11"));
        // A one-arc object id and an IP address both convert to undefined as well.
        QTest::addRow("object id of one arc") << int(ASN_OBJECT_ID) << oneArc << false << undefined;
        QTest::addRow("ip address") << int(ASN_IPADDRESS) << QByteArray("\x7f\0\0\x01", 4) << false
                                    << undefined;
    }

    void convertsValues()
    {
        QFETCH(int, type);
        QFETCH(QByteArray, value);
        QFETCH(bool, octets);
        QFETCH(QJsonValue, expected);
        const QJsonValue actual = converted(u_char(type), value.constData(), size_t(value.size()),
                                            octets ? ValueMode::Octets : ValueMode::Text);
        // Undefinedness is compared on its own first, so a value that should have been dropped
        // fails with a plain message before the full comparison.
        QCOMPARE(actual.isUndefined(), expected.isUndefined());
        QCOMPARE(actual, expected);
    }

    void checksOidText_data()
    {
        QTest::addColumn<QString>("text");
        QTest::addColumn<bool>("valid");
        // The rows pin the limits: 4294967295 is the largest arc that passes, a first arc of 3 is
        // refused, one arc is too few, 128 arcs pass and 129 fail.
        QTest::addRow("dotted") << "1.3.6.1.2.1.1.1.0" << true;
        QTest::addRow("largest arc") << "1.3.4294967295" << true;
        QTest::addRow("arc over 32 bits") << "1.3.4294967296" << false;
        QTest::addRow("letter") << "1.3.6.x" << false;
        QTest::addRow("leading dot") << ".1.3.6" << false;
        QTest::addRow("first arc 3") << "3.1" << false;
        QTest::addRow("single arc") << "1" << false;
        QTest::addRow("trailing newline") << "1.3.6\n" << false;
        QTest::addRow("128 arcs") << "1" + QString(".1").repeated(127) << true;
        QTest::addRow("129 arcs") << "1" + QString(".1").repeated(128) << false;
        // 1.3 plus 511 copies of .0 is 3 + 1022 = 1025 characters.
        QTest::addRow("over 1024 characters") << "1.3" + QString(".0").repeated(511) << false;
    }

    void checksOidText()
    {
        QFETCH(QString, text);
        QFETCH(bool, valid);
        Pdu pdu(snmp_pdu_create(SNMP_MSG_GET));
        // Valid texts must also round-trip unchanged through the name of the binding that was
        // added.
        QCOMPARE(addOid(pdu.get(), text), valid);
        if (valid)
            QCOMPARE(oidToString(pdu->variables->name, pdu->variables->name_length), text);
    }

    // A bulk answer runs past the column: the walk keeps only its own rows,
    // stops at the first end of view, and never stores what follows it.
    void walkStopsAtEndOfViewAndSubtree()
    {
        // The row after the end-of-view exception is still under the root, yet it is not stored,
        // and the walk counts as complete.
        WalkFixture walk(QStringLiteral("1.3.6.1.2.1.25.3.5.1.1"));
        Response bulk;
        bulk.integer("1.3.6.1.2.1.25.3.5.1.1.1", 3)
            .exception("1.3.6.1.2.1.25.3.5.1.1.2", SNMP_ENDOFMIBVIEW)
            .integer("1.3.6.1.2.1.25.3.5.1.1.3", 4);
        takeStreamResponse(walk.stream, bulk.pdu());
        QVERIFY(walk.stream.done && walk.stream.complete);
        QCOMPARE(walk.stream.values, (QJsonObject{{"1.3.6.1.2.1.25.3.5.1.1.1", 3}}));
        // After this response the shared request state reads reachable.
        QVERIFY(walk.state.reachable);

        WalkFixture next(QStringLiteral("1.3.6.1.2.1.25.3.5.1.1"));
        Response beyond;
        // The second row is not under the root, so the walk ends there, complete, keeping only the
        // first row.
        beyond.integer("1.3.6.1.2.1.25.3.5.1.1.1", 5).integer("1.3.6.1.2.1.25.3.5.1.2.1", 0);
        takeStreamResponse(next.stream, beyond.pdu());
        QVERIFY(next.stream.done && next.stream.complete);
        QCOMPARE(next.stream.values.size(), 1);
    }

    void walkEndsIncompleteOnRepeatedOid()
    {
        WalkFixture walk(QStringLiteral("1.3.6.1.2.1.43.11.1.1"));
        Response first;
        first.integer("1.3.6.1.2.1.43.11.1.1.9.1.1", 40).integer("1.3.6.1.2.1.43.11.1.1.9.1.2", 50);
        takeStreamResponse(walk.stream, first.pdu());
        QVERIFY(!walk.stream.done);
        // A full answer leaves the walk open, with currentOid equal to the last row taken.
        QCOMPARE(walk.stream.currentOid(), QStringLiteral("1.3.6.1.2.1.43.11.1.1.9.1.2"));

        Response repeated;
        // The reply restarts at the OID already taken, so the walk stops without progress: done
        // but not complete, and none of this reply's rows are added, keeping the count at 2.
        repeated.integer("1.3.6.1.2.1.43.11.1.1.9.1.2", 50).integer("1.3.6.1.2.1.43.11.1.1.9.1.3", 60);
        takeStreamResponse(walk.stream, repeated.pdu());
        QVERIFY(walk.stream.done);
        QVERIFY(!walk.stream.complete);
        QCOMPARE(walk.stream.values.size(), 2);
    }

    void missingObjects_data()
    {
        // A no-such-object answer marks the stream unsupported only when nothing was read before
        // it; either way the walk ends done and incomplete.
        QTest::addColumn<bool>("withValueFirst");
        QTest::addColumn<bool>("unsupported");
        QTest::addRow("nothing read") << false << true;
        QTest::addRow("after a value") << true << false;
    }

    void missingObjects()
    {
        QFETCH(bool, withValueFirst);
        QFETCH(bool, unsupported);
        WalkFixture walk(QStringLiteral("1.3.6.1.2.1.43.18.1.1"));
        if (withValueFirst) {
            Response first;
            first.integer("1.3.6.1.2.1.43.18.1.1.2.1.1", 3);
            takeStreamResponse(walk.stream, first.pdu());
        }
        Response missing;
        missing.exception("1.3.6.1.2.1.43.18.1.1.2.1.2", SNMP_NOSUCHOBJECT);
        takeStreamResponse(walk.stream, missing.pdu());
        QVERIFY(walk.stream.done && !walk.stream.complete);
        QCOMPARE(walk.stream.unsupported, unsupported);
    }

    void scalarCompleteOnlyWithValue()
    {
        // Scalar values land in the octets form even when they are printable text.
        WalkFixture model(QStringLiteral("1.3.6.1.2.1.1.1.0"), true);
        Response answer;
        answer.text("1.3.6.1.2.1.1.1.0", "Printer");
        takeStreamResponse(model.stream, answer.pdu());
        QVERIFY(model.stream.done && model.stream.complete);
        QCOMPARE(model.stream.values.value("1.3.6.1.2.1.1.1.0"),
                 QJsonValue(QJsonObject{{"octets", "UHJpbnRlcg=="}}));

        // A value that cannot be converted leaves the scalar done but incomplete with nothing
        // stored.
        WalkFixture big(QStringLiteral("1.3.6.1.4.1.1.1.0"), true);
        const counter64 value{0x200000, 0};  // 2^53
        oid name[MAX_OID_LEN];
        size_t length = 0;
        QVERIFY(parseOid(QStringLiteral("1.3.6.1.4.1.1.1.0"), name, &length));
        // Built by hand rather than through Response because integer only passes a long, while a
        // counter64 needs its two-halves struct; the PDU is freed once the stream has taken it.
        netsnmp_pdu *pdu = snmp_pdu_create(SNMP_MSG_RESPONSE);
        snmp_pdu_add_variable(pdu, name, length, ASN_COUNTER64, &value, sizeof value);
        takeStreamResponse(big.stream, *pdu);
        snmp_free_pdu(pdu);
        QVERIFY(big.stream.done && !big.stream.complete);
        QVERIFY(big.stream.values.isEmpty());

        // An agent that answers a GET with some other object read nothing.
        WalkFixture other(QStringLiteral("1.3.6.1.4.1.1.1.0"), true);
        Response elsewhere;
        elsewhere.integer("1.3.6.1.4.1.1.2.0", 5);
        takeStreamResponse(other.stream, elsewhere.pdu());
        QVERIFY(other.stream.done && !other.stream.complete && !other.stream.unsupported);

        // End of view on the requested object also counts as reading nothing.
        WalkFixture ended(QStringLiteral("1.3.6.1.4.1.1.1.0"), true);
        Response endOfView;
        endOfView.exception("1.3.6.1.4.1.1.1.0", SNMP_ENDOFMIBVIEW);
        takeStreamResponse(ended.stream, endOfView.pdu());
        QVERIFY(ended.stream.done && !ended.stream.complete);
    }

    // The 5001st binding of a request sets the limit; what was stored stays.
    void bindingLimitIsPerRequest()
    {
        WalkFixture walk(QStringLiteral("1.3.6.1.2.1.43.10.2.1"));
        // One binding of room is left in the request-wide count, so the first row fits and the
        // second trips the limit.
        walk.state.valueCount = kMaxPollBindings - 1;
        Response answer;
        answer.integer("1.3.6.1.2.1.43.10.2.1.4.1.1", 1000, ASN_COUNTER)
            .integer("1.3.6.1.2.1.43.10.2.1.4.1.2", 2000, ASN_COUNTER);
        takeStreamResponse(walk.stream, answer.pdu());
        QVERIFY(walk.state.limit);
        QVERIFY(walk.stream.done && !walk.stream.complete);
        QCOMPARE(walk.stream.values, (QJsonObject{{"1.3.6.1.2.1.43.10.2.1.4.1.1", 1000}}));
    }
};

QTEST_GUILESS_MAIN(TestSnmpResponses)
#include "tst_snmpresponses.moc"
