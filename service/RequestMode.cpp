#include "service/RequestMode.h"

#include "ipc/InstallationKey.h"
#include "ipc/IpcClient.h"

#include <QFile>
#include <QJsonDocument>
#include <QJsonParseError>
#include <QTimer>

#include <unistd.h>

namespace kvel {
namespace {

constexpr qint64 maxRequestBytes = 1048576;
constexpr int requestTimeoutMs = 31000;

Error inputError(const char *message)
{
    return Error{QStringLiteral("input"), QString::fromLatin1(message)};
}

} // namespace

int writeResultLine(const Result<QJsonObject> &result, FILE *stream)
{
    QJsonObject line;
    if (isError(result)) {
        const Error &error = errorOf(result);
        line.insert(QStringLiteral("error"), QJsonObject{{QStringLiteral("code"), error.code},
                                                         {QStringLiteral("message"), error.message}});
    } else {
        line.insert(QStringLiteral("result"), std::get<0>(result));
    }
    const QByteArray text = QJsonDocument(line).toJson(QJsonDocument::Compact) + '\n';
    std::fwrite(text.constData(), 1, size_t(text.size()), stream);
    std::fflush(stream);
    return isError(result) ? 1 : 0;
}

QJsonObject readRequestParameters(QIODevice &input)
{
    // A pipe hands over at most one buffer per read, and a slow writer less, so
    // the input is read to its end; one byte past the limit is enough to refuse.
    // A read that fails (standard input closed, or a folder) is no empty request.
    QByteArray data(maxRequestBytes + 1, Qt::Uninitialized);
    qint64 size = 0;
    while (size <= maxRequestBytes) {
        const qint64 count = input.read(data.data() + size, maxRequestBytes + 1 - size);
        if (count < 0)
            throw inputError("Provide JSON request parameters on stdin");
        if (count == 0) {
            if (input.atEnd() || !input.waitForReadyRead(-1))
                break;
            continue;
        }
        size += count;
    }
    data.truncate(size);
    if (size > maxRequestBytes)
        throw inputError("Local request exceeds 1 MiB");
    data = data.trimmed();
    if (data.isEmpty())
        return {};
    QJsonParseError parseError;
    const QJsonDocument document = QJsonDocument::fromJson(data, &parseError);
    if (parseError.error != QJsonParseError::NoError || !document.isObject())
        throw inputError("Invalid JSON request parameters");
    return document.object();
}

int localRequest(QCoreApplication &application, const QString &dataDir, const QString &method,
                 const QJsonObject &params, SecureBytes key)
{
    QTimer timer;
    timer.setSingleShot(true);
    timer.setTimerType(Qt::PreciseTimer);
    bool done = false;
    int code = 1;
    const auto finish = [&](const Result<QJsonObject> &result) {
        done = true;
        timer.stop();
        code = writeResultLine(result, stdout);
        // The collector's answer names no method; a person who mistyped one needs both.
        if (isError(result) && errorOf(result).code == QLatin1String("method-not-allowed"))
            std::fprintf(stderr, "The collector has no request method \"%s\": kvel-collector --help lists them.\n",
                         qPrintable(method));
        application.exit(code);
    };
    // Made last, so gone first: closing, it reports the disconnection to the handlers
    // below, which must still find done and finish.
    IpcClient client;
    QObject::connect(&timer, &QTimer::timeout, &client, [&] {
        if (!done)
            finish(Error{QStringLiteral("timeout"), QStringLiteral("Local collector request timed out")});
    });
    QObject::connect(&client, &IpcClient::disconnected, &client, [&] {
        if (!done)
            finish(Error{QStringLiteral("disconnected"), QStringLiteral("Local collector is unavailable")});
    });
    QObject::connect(&client, &IpcClient::ready, &client, [&] {
        if (done)
            return;
        client.request(method, params, [&](Result<QJsonObject> reply) {
            if (!done)
                finish(reply);
        });
    });
    unwrap(client.open(dataDir, std::move(key)));
    if (done) // finished inside open, before there was a loop to end
        return code;
    timer.start(requestTimeoutMs);
    return application.exec();
}

int runRequestMode(QCoreApplication &application, const QString &dataDir, const QString &method)
{
    const QString directory = unwrap(collectorDirectory(dataDir));
    auto key = loadInstallationKey(directory, false);
    if (key.index() == 1)
        throw std::get<Error>(key);

    QFile input;
    if (!input.open(STDIN_FILENO, QIODevice::ReadOnly | QIODevice::Unbuffered, QFileDevice::DontCloseHandle))
        throw inputError("Provide JSON request parameters on stdin");
    const QJsonObject params = readRequestParameters(input);
    return localRequest(application, directory, method, params, std::move(std::get<SecureBytes>(key)));
}

} // namespace kvel
