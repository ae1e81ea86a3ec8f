#include "renderer/RenderProgram.h"

#include "renderer/CardRenderer.h"

#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonDocument>
#include <QSaveFile>

namespace kvel {

namespace {

constexpr qint64 maxInputBytes = 131072;

enum ExitCode { Written = 0, Usage = 2, InputUnreadable = 3, InputNotObject = 4, CardRefused = 5, OutputFailed = 6 };

bool readInput(const QString &path, QByteArray &bytes)
{
    if (QFileInfo(path).isSymLink())
        return false;
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly) || file.size() > maxInputBytes)
        return false;
    // One byte over the limit tells a file that grew after its size was read.
    bytes = file.read(maxInputBytes + 1);
    return bytes.size() <= maxInputBytes && file.error() == QFileDevice::NoError;
}

bool writeOutput(const QString &path, const QByteArray &png)
{
    // Committed by rename, so a failure never leaves a partial image at the path.
    QSaveFile file(path);
    return file.open(QIODevice::WriteOnly)
        && file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        && file.write(png) == png.size() && file.commit();
}

} // namespace

int renderProgramMain(int argc, char **argv)
{
    // Drawing never needs a display, whatever the caller's environment says.
    qputenv("QT_QPA_PLATFORM", "offscreen");
    // Qt would take options such as "-platform" out of the arguments, and the two paths
    // may look like them, so the application sees only the program name.
    int applicationArgc = 1;
    QGuiApplication application(applicationArgc, argv);

    if (argc != 3)
        return Usage;
    QByteArray input;
    if (!readInput(QFile::decodeName(argv[1]), input))
        return InputUnreadable;
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(input, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return InputNotObject;
    const Result<QByteArray> png = renderCard(document.object());
    if (isError(png))
        return CardRefused;
    return writeOutput(QFile::decodeName(argv[2]), std::get<QByteArray>(png)) ? Written : OutputFailed;
}

} // namespace kvel
