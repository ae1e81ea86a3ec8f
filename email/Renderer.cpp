#include "email/Renderer.h"

#include "email/NotificationCard.h"

#include "platform/FileDescriptor.h"
#include "platform/PrivateAccess.h"
#include "platform/PrivateFile.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QJsonDocument>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTimer>

namespace kvel::email {

namespace {

constexpr qsizetype maxCardBytes = 131072;
constexpr qsizetype maxPngBytes = 2097152;
constexpr qint64 staleFolderAgeSeconds = 24 * 60 * 60;

Error renderError(const char *message)
{
    return Error{QStringLiteral("render"), QString::fromLatin1(message)};
}

QString defaultProgram()
{
    return QCoreApplication::applicationDirPath() + QStringLiteral("/kvel-email-render");
}

QString defaultRendersDir()
{
    const QString cache = QStandardPaths::writableLocation(QStandardPaths::CacheLocation);
    return cache.isEmpty() ? QString() : cache + QStringLiteral("/email-renders");
}

// Work folders left behind by a collector that crashed during a render.
void removeStaleWorkFolders(const QString &rendersDir)
{
    const QDateTime cutoff = QDateTime::currentDateTime().addSecs(-staleFolderAgeSeconds);
    QDirIterator entries(rendersDir, {QStringLiteral("render-*")},
                         QDir::Dirs | QDir::NoSymLinks | QDir::NoDotAndDotDot | QDir::Hidden);
    while (entries.hasNext()) {
        entries.next();
        const QFileInfo info = entries.fileInfo();
        if (!info.isSymLink() && info.lastModified() < cutoff)
            QDir(info.filePath()).removeRecursively();
    }
}

bool writeInput(const QString &path, const QByteArray &json)
{
    // A new file in a fresh owner-only folder: nothing else can be at this name.
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly | QIODevice::NewOnly)
        || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || file.write(json) != json.size() || !file.flush())
        return false;
    file.close();
    return file.error() == QFileDevice::NoError;
}

bool isPng(const QByteArray &bytes)
{
    static const QByteArray signature = QByteArrayLiteral("\x89PNG\r\n\x1a\n");
    return bytes.startsWith(signature) && bytes.size() <= maxPngBytes;
}

} // namespace

struct Renderer::Impl {
    Renderer *owner = nullptr;
    QString program;
    QString rendersDir;
    int killWaitMs = 0;
    QProcess process;
    QTimer timer;
    std::unique_ptr<QTemporaryDir> renderDir;
    Completion pending;
    bool abandoned = false;
    // Tells a completion posted for one render from a later render's.
    quint64 serial = 0;

    // The private folder, the stale sweep and a new work folder; false when any fails.
    bool prepareWorkFolder();
    void start(const Json &card, Completion completion);
    void finished(int exitCode, QProcess::ExitStatus status);
    // Completes from the event loop, once QProcess is done with the signal that
    // brought the outcome, so that the completion may start the next render.
    void completeLater(Result<QByteArray> result);
    void complete(Result<QByteArray> result);
};

bool Renderer::Impl::prepareWorkFolder()
{
    FileDescriptor folder;
    if (rendersDir.isEmpty() || !openPrivateFolder(rendersDir, true, folder))
        return false;
    removeStaleWorkFolders(rendersDir);
    renderDir = std::make_unique<QTemporaryDir>(rendersDir + QStringLiteral("/render-XXXXXX"));
    if (renderDir->isValid())
        return true;
    renderDir.reset();
    return false;
}

void Renderer::Impl::start(const Json &card, Completion completion)
{
    abandoned = false;
    if (!prepareWorkFolder()) {
        completion(renderError("Private image storage unavailable"));
        return;
    }
    const QByteArray json = QJsonDocument(card).toJson(QJsonDocument::Compact);
    const QString input = renderDir->filePath(QStringLiteral("input.json"));
    if (json.size() > maxCardBytes || !writeInput(input, json)) {
        renderDir.reset();
        completion(renderError("Notification image input unavailable"));
        return;
    }

    pending = std::move(completion);
    ++serial;
    QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
    environment.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    process.setProcessEnvironment(environment);
    timer.start();
    process.start(program, {input, renderDir->filePath(QStringLiteral("card.png"))});
}

void Renderer::Impl::finished(int exitCode, QProcess::ExitStatus status)
{
    if (!pending)
        return;
    QByteArray bytes;
    if (!abandoned && exitCode == 0 && status == QProcess::NormalExit && renderDir)
        // Refuses a link, a non-regular file and anything over the limit unread.
        bytes = readBoundedFile(renderDir->filePath(QStringLiteral("card.png")), maxPngBytes)
                    .value_or(QByteArray());
    if (isPng(bytes))
        completeLater(bytes);
    else
        completeLater(renderError("Notification image could not be generated"));
}

void Renderer::Impl::completeLater(Result<QByteArray> result)
{
    QMetaObject::invokeMethod(
        owner,
        [this, result = std::move(result), forSerial = serial]() mutable {
            if (pending && serial == forSerial)
                complete(std::move(result));
        },
        Qt::QueuedConnection);
}

void Renderer::Impl::complete(Result<QByteArray> result)
{
    timer.stop();
    // Idle before the call, so the completion may start the next render.
    Completion completion;
    completion.swap(pending);
    renderDir.reset();
    completion(std::move(result));
}

Renderer::Renderer(QObject *parent, RendererOptions options)
    : QObject(parent)
    , d(std::make_unique<Impl>())
{
    d->owner = this;
    d->program = options.program.isEmpty() ? defaultProgram() : options.program;
    d->rendersDir = options.rendersDir.isEmpty() ? defaultRendersDir() : options.rendersDir;
    d->killWaitMs = options.killWaitMs;
    d->process.setStandardInputFile(QProcess::nullDevice());
    d->process.setStandardOutputFile(QProcess::nullDevice(), QIODevice::Truncate);
    d->process.setStandardErrorFile(QProcess::nullDevice(), QIODevice::Truncate);
    d->timer.setSingleShot(true);
    d->timer.setTimerType(Qt::PreciseTimer);
    d->timer.setInterval(options.timeLimitMs);

    connect(&d->timer, &QTimer::timeout, this, [this] {
        // A program that ended in time is not failed because this thread, starved on a
        // busy machine, sees the limit before the end: the check delivers that end now.
        if (d->process.waitForFinished(0))
            return;
        // The finished signal that follows the kill completes the render as a failure.
        d->abandoned = true;
        d->process.kill();
    });
    connect(&d->process, &QProcess::finished, this,
            [this](int exitCode, QProcess::ExitStatus status) { d->finished(exitCode, status); });
    connect(&d->process, &QProcess::errorOccurred, this, [this](QProcess::ProcessError error) {
        // Other errors end in the finished signal.
        if (error == QProcess::FailedToStart && d->pending)
            d->completeLater(renderError("Notification renderer unavailable"));
    });
}

Renderer::~Renderer()
{
    d->pending = nullptr;
    d->timer.stop();
    d->process.disconnect(this);
    if (d->process.state() != QProcess::NotRunning) {
        d->process.kill();
        d->process.waitForFinished(d->killWaitMs);
    }
    d->renderDir.reset();
}

void Renderer::render(const Delivery &delivery, Completion completion)
{
    renderCard(buildCard(delivery), std::move(completion));
}

void Renderer::renderCard(const Json &card, Completion completion)
{
    if (d->pending) {
        completion(Error{QStringLiteral("render-busy"),
                         QStringLiteral("A notification image is already being generated")});
        return;
    }
    d->start(card, std::move(completion));
}

void Renderer::cancel()
{
    if (!d->pending)
        return;
    d->abandoned = true;
    if (d->process.state() != QProcess::NotRunning)
        d->process.kill();
    else
        d->complete(renderError("Notification image cancelled"));
}

bool Renderer::busy() const
{
    return bool(d->pending);
}

} // namespace kvel::email
