/*
 * Tests QuitSignals, which catches SIGTERM, SIGINT, SIGHUP and SIGQUIT while it exists. arrived()
 * becomes true as soon as a signal is delivered, and quitRequested is emitted with the signal
 * number once an event loop runs. A signal that was already ignored when the object was built
 * stays ignored, and the others are still caught.
 */
#include "platform/QuitSignals.h"

#include <QScopeGuard>
#include <QSignalSpy>
#include <QtTest>

#include <csignal>

using namespace kvel;

namespace {

bool isIgnored(int signalNumber)
{
    struct sigaction current {};
    // A null new action only reads the current disposition without changing it.
    return ::sigaction(signalNumber, nullptr, &current) == 0 && current.sa_handler == SIG_IGN;
}

} // namespace

class TestQuitSignals : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void eachAsksToQuit_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::addRow("SIGTERM") << SIGTERM;
        QTest::addRow("SIGINT") << SIGINT;
        QTest::addRow("SIGHUP") << SIGHUP;
        QTest::addRow("SIGQUIT") << SIGQUIT;
    }

    // Known at once, before any event loop ran, and reported once one runs.
    void eachAsksToQuit()
    {
        QFETCH(int, signalNumber);
        QuitSignals quitSignals;
        QVERIFY(quitSignals.isActive());
        QSignalSpy requested(&quitSignals, &QuitSignals::quitRequested);
        QVERIFY(!quitSignals.arrived());

        // raise delivers the signal to the calling thread before it returns, so arrived() can be
        // checked right away, before any event loop.
        QCOMPARE(::raise(signalNumber), 0);
        QVERIFY(quitSignals.arrived());
        // wait runs an event loop, which is what lets the queued quitRequested reach the spy.
        QVERIFY(requested.wait(10000));
        QCOMPARE(requested.size(), 1);
        QCOMPARE(requested.at(0).at(0).toInt(), signalNumber);
    }

    void ignoredAtTheStartStaysIgnored_data()
    {
        QTest::addColumn<int>("signalNumber");
        QTest::addRow("SIGHUP, as under nohup") << SIGHUP;
        QTest::addRow("SIGINT, as in a script's background job") << SIGINT;
    }

    void ignoredAtTheStartStaysIgnored()
    {
        QFETCH(int, signalNumber);
        struct sigaction ignore {};
        ignore.sa_handler = SIG_IGN;
        sigemptyset(&ignore.sa_mask);
        struct sigaction before {};
        // The old disposition is saved so the guard can put it back even if a check below fails,
        // keeping later rows and tests unaffected.
        QCOMPARE(::sigaction(signalNumber, &ignore, &before), 0);
        const auto restore = qScopeGuard([&] { ::sigaction(signalNumber, &before, nullptr); });

        QuitSignals quitSignals;
        QSignalSpy requested(&quitSignals, &QuitSignals::quitRequested);
        QVERIFY(isIgnored(signalNumber));
        QCOMPARE(::raise(signalNumber), 0);
        // Raising the ignored signal does nothing, and arrived() stays false.
        QVERIFY(!quitSignals.arrived());
        // The others are still caught.
        QVERIFY(!isIgnored(SIGTERM));
        QCOMPARE(::raise(SIGTERM), 0);
        QVERIFY(requested.wait(10000));
        QCOMPARE(requested.size(), 1);
        QCOMPARE(requested.at(0).at(0).toInt(), SIGTERM);
    }
};

QTEST_GUILESS_MAIN(TestQuitSignals)
#include "tst_quitsignals.moc"
