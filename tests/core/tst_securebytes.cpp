/*
 * Checks that SecureBytes keeps its bytes while growing, empties a moved-from source, survives a
 * self-move and zero-fills bytes exposed by regrowing, and that unwrap and parseStoredObject
 * report failure by throwing Error. Each slot is an independent Qt Test case with no shared state.
 */
#include "base/Result.h"
#include "core/SecureBytes.h"
#include "core/StoredJson.h"

#include <QtTest>

using namespace kvel;

class TestSecureBytes : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void growthKeepsContents()
    {
        SecureBytes bytes;
        QByteArray expected;
        // A hundred appends of the strings "0" to "99" (10 one-digit and 90 two-digit pieces, 190
        // bytes) force repeated growth, while a plain QByteArray builds the reference copy.
        for (int i = 0; i < 100; ++i) {
            const QByteArray piece = QByteArray::number(i);
            bytes.append(piece);
            expected += piece;
        }
        QCOMPARE(bytes.toByteArray(), expected);
    }

    void moveLeavesSourceEmptyAndSelfMoveKeeps()
    {
        SecureBytes source(QByteArrayLiteral("secret"));
        SecureBytes target(QByteArrayLiteral("old"));
        target = std::move(source);
        QCOMPARE(target.toByteArray(), QByteArrayLiteral("secret"));
        QVERIFY(source.isEmpty());
        SecureBytes &alias = target;
        // Moving target into itself through a reference must leave "secret" in place rather than
        // an emptied buffer.
        target = std::move(alias);
        QCOMPARE(target.toByteArray(), QByteArrayLiteral("secret"));
    }

    void shrinkZeroesTail()
    {
        SecureBytes bytes(QByteArrayLiteral("abcdef"));
        bytes.resize(2);
        QCOMPARE(bytes.toByteArray(), QByteArrayLiteral("ab"));
        // Regrowing to 4 exposes the two bytes that once held "cd"; the expected value requires
        // them to be zero.
        bytes.resize(4);
        QCOMPARE(bytes.toByteArray(), QByteArray("ab\0\0", 4));
    }

    void unwrapMovesValueOrThrows()
    {
        Result<SecureBytes> ok = SecureBytes(QByteArrayLiteral("key"));
        SecureBytes value = unwrap(std::move(ok));
        QCOMPARE(value.toByteArray(), QByteArrayLiteral("key"));
        // unwrap moves the value out, so the SecureBytes left in the Result's first alternative
        // must be empty.
        QVERIFY(std::get<0>(ok).isEmpty());

        Result<QString> failed = Error{"not-found", "Missing"};
        try {
            unwrap(std::move(failed));
            // Reached only if unwrap returns instead of throwing, which fails the test.
            QFAIL("unwrap of an Error must throw");
        } catch (const Error &error) {
            QCOMPARE(error.code, QStringLiteral("not-found"));
        }
    }

    void parseStoredObjectRefusesNonObjects_data()
    {
        QTest::addColumn<QByteArray>("bytes");
        QTest::addRow("array") << QByteArrayLiteral("[1]");
        QTest::addRow("broken") << QByteArrayLiteral("{\"a\":");
        // Empty input must be refused the same way as an array or a truncated object.
        QTest::addRow("empty") << QByteArray();
    }
    void parseStoredObjectRefusesNonObjects()
    {
        QFETCH(QByteArray, bytes);
        try {
            parseStoredObject(bytes);
            QFAIL("expected corrupt-data");
        } catch (const Error &error) {
            // The whole Error is compared, so code and message must both match.
            QCOMPARE(error, (Error{"corrupt-data", "Invalid stored record"}));
        }
    }
};

QTEST_GUILESS_MAIN(TestSecureBytes)
#include "tst_securebytes.moc"
