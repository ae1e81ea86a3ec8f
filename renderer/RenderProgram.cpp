#include "renderer/RenderProgram.h"

#include "platform/FileDescriptor.h"
#include "platform/PrivateFile.h"
#include "renderer/CardRenderer.h"

#include <QFile>
#include <QFileInfo>
#include <QGuiApplication>
#include <QJsonDocument>

#include <fcntl.h>

namespace kvel {

namespace {

constexpr qint64 maxInputBytes = 131072;

enum ExitCode { Written = 0, Usage = 2, InputUnreadable = 3, InputNotObject = 4, CardRefused = 5, OutputFailed = 6 };

bool writeOutput(const QString &path, const QByteArray &png)
{
    // Committed by rename, so a failure never leaves a partial image at the path, and a
    // link at the path is refused rather than written through.
    const QFileInfo output(path);
    const FileDescriptor folder(
        ::open(QFile::encodeName(output.absolutePath()).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    return folder.isValid() && replaceFileAt(folder.get(), QFile::encodeName(output.fileName()), png);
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
    // Never through a link, and only a regular file: a FIFO or a device could block the
    // read or never end.
    const std::optional<QByteArray> input = readBoundedFile(QFile::decodeName(argv[1]), maxInputBytes);
    if (!input)
        return InputUnreadable;
    QJsonParseError parseError{};
    const QJsonDocument document = QJsonDocument::fromJson(*input, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        return InputNotObject;
    const Result<QByteArray> png = renderCard(document.object());
    if (isError(png))
        return CardRefused;
    return writeOutput(QFile::decodeName(argv[2]), std::get<QByteArray>(png)) ? Written : OutputFailed;
}

} // namespace kvel
