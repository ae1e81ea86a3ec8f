/*
 * Gives tests an owner-only temporary folder, a clock moved by hand, lookups of SNMP recordings
 * and a time zone in which it is about noon. Recordings of the project come from tests/data/snmp,
 * and real walks from an optional fixtures folder. An unknown project name stops the program with
 * qFatal, while the real-walk lookups return empty when that corpus is absent.
 */
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <cstdlib>

namespace kvel::test {

TempDataDir::TempDataDir()
{
    // The mode is set only when the folder was created.
    if (m_dir.isValid())
        QFile::setPermissions(m_dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

TestClock::TestClock(QDateTime start)
    : m_now(std::move(start))
{
}

std::function<QDateTime()> TestClock::function() const
{
    // The function captures this and reads m_now on each call, so it sees later advanceMs and set
    // calls but must not outlive the clock.
    return [this] { return m_now; };
}

QString fixturesDir()
{
    // The environment overrides the build's default; the result is absolute, or empty when the
    // folder is missing.
    QString dir = qEnvironmentVariable("KVEL_FIXTURES_DIR");
    if (dir.isEmpty())
        dir = QStringLiteral(KVEL_DEFAULT_FIXTURES_DIR);
    return QDir(dir).exists() ? QDir(dir).absolutePath() : QString();
}

QString testDataDir()
{
    return QStringLiteral(KVEL_SOURCE_DIR "/tests/data");
}

namespace {

QStringList recordingsIn(const QString &folder)
{
    // Returns early because a QDir of an empty path would list the current folder.
    if (folder.isEmpty())
        return {};
    const QDir dir(folder);
    QStringList paths;
    for (const QString &file : dir.entryList({QStringLiteral("*.snmprec")}, QDir::Files, QDir::Name))
        paths << dir.filePath(file);
    return paths;
}

QString walkPath(const QString &name)
{
    const QString folder = fixturesDir();
    return folder.isEmpty() ? QString() : folder + QStringLiteral("/snmprec/") + name + QStringLiteral(".snmprec");
}

} // namespace

QString recordingPath(const QString &name)
{
    const QString path = testDataDir() + QStringLiteral("/snmp/") + name + QStringLiteral(".snmprec");
    if (QFileInfo::exists(path))
        return path;
    // Both branches end the program; the first only changes the message.
    if (QFileInfo::exists(walkPath(name)))
        qFatal("\"%s\" is one of the real printer walks, which a clone does not have: use a recording of "
               "tests/data/snmp, or test::realWalk() for a row that runs only where the walks are",
               qPrintable(name));
    qFatal("\"%s\" is not one of the project's printer recordings (tests/data/snmp)", qPrintable(name));
}

QStringList realWalks()
{
    return recordingsIn(fixturesDir().isEmpty() ? QString() : fixturesDir() + QStringLiteral("/snmprec"));
}

QString realWalk(const QString &name)
{
    if (realWalks().isEmpty())
        return {};
    if (!QFileInfo::exists(walkPath(name)))
        qFatal("\"%s\" is not one of the real printer walks in %s", qPrintable(name),
               qPrintable(fixturesDir() + QStringLiteral("/snmprec")));
    return walkPath(name);
}

QStringList printerRecordings()
{
    QStringList paths;
    // Each of these must exist, or recordingPath stops the program.
    for (const char *name : {"alerting-laser", "colour-limited", "colour-mfp", "mono-laser", "print-server-v1"})
        paths << recordingPath(QLatin1String(name));
    return paths + realWalks();
}

bool realWalksAskedForButMissing()
{
    // True only when the variable is set explicitly; an unset variable with no walks is not an
    // error.
    return qEnvironmentVariableIsSet("KVEL_FIXTURES_DIR") && realWalks().isEmpty();
}

QString noonZone()
{
    // Example: at 03:40 UTC the offset is 9, giving Etc/GMT-9, which is UTC+9 and shows 12:40; at
    // 22:10 UTC it is -10, giving Etc/GMT+10 at 12:10. Minutes are ignored, so local time falls
    // between 12:00 and 12:59.
    int offset = 12 - QDateTime::currentDateTimeUtc().time().hour();
    if (offset > 14)
        offset -= 24;
    if (offset < -12)
        offset += 24;
    if (offset == 0)
        return QStringLiteral("Etc/GMT");
    // The POSIX names count the other way: Etc/GMT-3 is three hours ahead.
    return QStringLiteral("Etc/GMT%1%2").arg(offset > 0 ? '-' : '+').arg(std::abs(offset));
}

QJsonObject openWindow()
{
    // The window spans 00:00 to 23:59 in that zone, so it is open whenever the test runs.
    return QJsonObject{{"start", "00:00"}, {"end", "23:59"}, {"timezone", noonZone()}, {"revision", 1}};
}

} // namespace kvel::test
