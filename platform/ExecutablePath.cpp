#include "platform/ExecutablePath.h"

#include <QFile>

namespace kvel {

QString executablePath()
{
    return QFile::symLinkTarget(QStringLiteral("/proc/self/exe"));
}

} // namespace kvel
