#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>

#include <cstdlib>

namespace kvel::test {

TempDataDir::TempDataDir()
{
    if (m_dir.isValid())
        QFile::setPermissions(m_dir.path(), QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
}

TestClock::TestClock(QDateTime start)
    : m_now(std::move(start))
{
}

std::function<QDateTime()> TestClock::function() const
{
    return [this] { return m_now; };
}

QString fixturesDir()
{
    QString dir = qEnvironmentVariable("KVEL_FIXTURES_DIR");
    if (dir.isEmpty())
        dir = QStringLiteral(KVEL_DEFAULT_FIXTURES_DIR);
    return QDir(dir).exists() ? QDir(dir).absolutePath() : QString();
}

QString testDataDir()
{
    return QStringLiteral(KVEL_SOURCE_DIR "/tests/data");
}

QString noonZone()
{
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
    return QJsonObject{{"start", "00:00"}, {"end", "23:59"}, {"timezone", noonZone()}, {"revision", 1}};
}

} // namespace kvel::test
