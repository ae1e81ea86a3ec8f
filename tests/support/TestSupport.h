#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <functional>

namespace kvel::test {

// A fresh owner-only (0700) folder that is removed when the object goes.
class TempDataDir {
public:
    TempDataDir();
    bool isValid() const { return m_dir.isValid(); }
    QString path() const { return m_dir.path(); }
    QString filePath(const QString &name) const { return m_dir.filePath(name); }

private:
    QTemporaryDir m_dir;
};

// A clock the test moves by hand; function() is what components take as their clock.
class TestClock {
public:
    explicit TestClock(QDateTime start = QDateTime(QDate(2026, 1, 5), QTime(9, 0), Qt::UTC));
    QDateTime now() const { return m_now; }
    void advanceMs(qint64 ms) { m_now = m_now.addMSecs(ms); }
    void set(const QDateTime &time) { m_now = time; }
    std::function<QDateTime()> function() const;

private:
    QDateTime m_now;
};

// The shared recordings folder: KVEL_FIXTURES_DIR from the environment, else the
// build's default. Empty when the folder does not exist.
QString fixturesDir();

// The project's own test data under tests/data.
QString testDataDir();

// One of the project's own printer recordings (tests/data/snmp) by base name. Any
// other name ends the program at once, saying whether it is one of the real walks:
// those are absent from a clone, so a test never depends on them by name.
QString recordingPath(const QString &name);
// The real printer walks under fixturesDir(), a second corpus: empty when absent.
QStringList realWalks();
// One real walk by base name, for a row that only runs where the walks are: empty
// when they are absent. A name the walks present lack ends the program at once.
QString realWalk(const QString &name);
// What the tests that run over every printer use: the project's own printers that
// answer the standard MIBs alone (the vendor ones have readers and tests of their
// own), then the real walks when present. Full paths, sorted by base name within each.
QStringList printerRecordings();
// KVEL_FIXTURES_DIR names a folder without printer walks: they were asked for.
bool realWalksAskedForButMissing();

// A fixed-offset zone whose clocks show about noon now, so a whole-day upload
// window is open and an early morning one closed whatever the time of the test.
QString noonZone();
// A server's upload schedule (revision 1) over the whole day of noonZone: open now.
QJsonObject openWindow();

} // namespace kvel::test

// Skips the current Qt test when the real walks were asked for and are not there;
// left alone, their absence only leaves them out.
#define KVEL_SKIP_IF_WALKS_MISSING()                                                             \
    do {                                                                                         \
        if (kvel::test::realWalksAskedForButMissing())                                           \
            QSKIP("KVEL_FIXTURES_DIR names no folder with snmprec/*.snmprec");                   \
    } while (false)
