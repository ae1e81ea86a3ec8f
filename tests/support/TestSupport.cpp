#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>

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

} // namespace kvel::test
