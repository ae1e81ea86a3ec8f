/*
 * Converts ownProgramPath's bytes to a QString with Qt's file-name decoding.
 */
#include "platform/ExecutablePath.h"

#include "platform/OwnPath.h"

#include <QFile>

namespace kvel {

QString executablePath()
{
    return QFile::decodeName(QByteArray::fromStdString(ownProgramPath()));
}

} // namespace kvel
