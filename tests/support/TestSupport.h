#pragma once

#include <QDateTime>
#include <QJsonObject>
#include <QString>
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

// A fixed-offset zone whose clocks show about noon now, so a whole-day upload
// window is open and an early morning one closed whatever the time of the test.
QString noonZone();
// A server's upload schedule (revision 1) over the whole day of noonZone: open now.
QJsonObject openWindow();

} // namespace kvel::test

// Skips the current Qt test with a clear message when the shared fixtures are absent.
#define KVEL_REQUIRE_FIXTURES(subfolder)                                                         \
    do {                                                                                         \
        if (kvel::test::fixturesDir().isEmpty())                                                 \
            QSKIP("shared fixtures folder not found (set KVEL_FIXTURES_DIR to the folder that "  \
                  "holds " subfolder ")");                                                       \
    } while (false)
