// A stand-in for the outside legacy migration helper, speaking the migration mode's
// wire format: starts kvel-collector in migration mode, writes the one-time channel
// key to its standard input, reads the ready line, opens the migration channel with
// the key and calls begin, one import per secret, then activate or rollback.
//
// kvel-migration-helper --collector PATH --data-dir DIR --legacy-dir DIR
//     [--secrets FILE]           JSON array of {"kind", "id", "secret"} to import
//     [--finish activate|rollback|disconnect]
//     [--bootstrap line|extra|crlf|noncanonical|unterminated|late|file]
//     [--second-peer]            a second authenticated peer tries begin and import
//
// Prints {"result": the last reply, "secondPeer": [error codes]} and exits 0 once the
// collector exited 0; otherwise one error line on standard error and exit 1.
#include "core/SecureBytes.h"
#include "ipc/IpcClient.h"
#include "ipc/LocalAuth.h"

#include <QCommandLineParser>
#include <QCoreApplication>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QProcess>
#include <QTemporaryFile>
#include <QTimer>

#include <cstdio>
#include <functional>
#include <memory>

using namespace kvel;

namespace {

const QByteArray base64Alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

void writeLine(FILE *stream, const QJsonObject &object)
{
    std::fputs((QJsonDocument(object).toJson(QJsonDocument::Compact) + '\n').constData(), stream);
    std::fflush(stream);
}

[[noreturn]] void fail(const Error &error)
{
    writeLine(stderr, {{"error", QJsonObject{{"code", error.code}, {"message", error.message}}}});
    std::exit(1);
}

// The bootstrap bytes of a variant: the canonical line, or one of the faults the
// collector must refuse.
QByteArray bootstrapBytes(const QString &variant, const QByteArray &encoded)
{
    if (variant == "crlf")
        return encoded + "\r\n";
    if (variant == "unterminated")
        return encoded;
    if (variant == "extra")
        return encoded + "\nmore bytes that stay unread\n";
    if (variant == "noncanonical") {
        // The last character before "=" carries two unused bits; one of them set still
        // decodes to the same 32 bytes.
        QByteArray changed = encoded;
        changed[42] = base64Alphabet.at(base64Alphabet.indexOf(changed.at(42)) | 1);
        return changed + "\n";
    }
    return encoded + "\n";
}

class Helper : public QObject {
public:
    Helper(const QCommandLineParser &options, SecureBytes key)
        : m_options(options)
        , m_key(std::move(key))
    {
    }

    void start()
    {
        const QString variant = m_options.value("bootstrap");
        QByteArray encoded = m_key.toByteArray().toBase64();
        const QByteArray bootstrap = bootstrapBytes(variant, encoded);
        wipeBytes(encoded);

        if (variant == "file") {
            m_inputFile.open();
            m_inputFile.write(bootstrap);
            m_inputFile.flush();
            m_collector.setStandardInputFile(m_inputFile.fileName());
        }
        m_collector.setReadChannel(QProcess::StandardOutput);
        connect(&m_collector, &QProcess::readyReadStandardOutput, this, [this] { readReady(); });
        connect(&m_collector, &QProcess::finished, this, [this](int code, QProcess::ExitStatus status) {
            collectorEnded(code, status);
        });
        m_collector.start(m_options.value("collector"), {"--migration", "--data-dir", m_options.value("data-dir"),
                                                          "--legacy-dir", m_options.value("legacy-dir")});
        if (!m_collector.waitForStarted(30000))
            fail({"helper", "Collector did not start"});
        if (variant == "file") {
            m_inputFile.remove(); // the collector holds it open; the helper may end by exit()
            return;
        }
        // Late means after the collector stopped waiting, however slowly it started:
        // the pipe stays open and silent until the collector has ended.
        if (variant == "late")
            m_collector.waitForFinished(120000);
        m_collector.write(bootstrap);
        if (variant == "unterminated")
            m_collector.closeWriteChannel();
    }

private:
    void readReady()
    {
        if (m_client || !m_collector.canReadLine())
            return;
        const QJsonObject ready = QJsonDocument::fromJson(m_collector.readLine()).object();
        if (ready.value("migrationReady") != QJsonValue(true))
            fail({"helper", "Unexpected ready line"});
        m_channel = ready.value("directory").toString();
        m_client = std::make_unique<IpcClient>();
        connect(m_client.get(), &IpcClient::ready, this, [this] {
            call("migration.begin", {}, [this] {
                if (m_options.isSet("second-peer"))
                    secondPeer();
                else
                    next();
            });
        });
        connect(m_client.get(), &IpcClient::disconnected, this, [this] {
            if (!m_finished)
                fail({"disconnected", "Migration channel closed"});
        });
        if (const auto opened = m_client->open(m_channel, m_key); isError(opened))
            fail(errorOf(opened));
    }

    // One request; its error ends the helper, its result is kept and then is called.
    void call(const QString &method, const QJsonObject &params, std::function<void()> then = {})
    {
        m_client->request(method, params, [this, then](Result<QJsonObject> reply) {
            if (isError(reply))
                fail(errorOf(reply));
            m_last = std::get<0>(reply);
            if (then)
                then();
        });
    }

    // The imports in order, then the finishing request.
    void next()
    {
        const QJsonArray secrets = secretsToImport();
        if (m_imported < secrets.size()) {
            call("migration.import", secrets.at(m_imported++).toObject(), [this] { next(); });
            return;
        }
        m_finished = true;
        const QString finish = m_options.value("finish");
        if (finish == "disconnect")
            m_client->close();
        else
            call(finish == "rollback" ? "migration.rollback" : "migration.activate", {});
    }

    // Another peer with the key: its begin and import must be refused, and its
    // leaving must not end the bound session.
    void secondPeer()
    {
        m_other = std::make_unique<IpcClient>();
        connect(m_other.get(), &IpcClient::ready, this, [this] {
            m_other->request("migration.begin", {}, [this](Result<QJsonObject> begun) {
                m_otherErrors.append(isError(begun) ? errorOf(begun).code : "accepted");
                const QJsonObject import{{"kind", "cloud"}, {"id", "1"}, {"secret", QJsonObject()}};
                m_other->request("migration.import", import, [this](Result<QJsonObject> imported) {
                    m_otherErrors.append(isError(imported) ? errorOf(imported).code : "accepted");
                    m_other->close();
                    QTimer::singleShot(200, this, [this] { next(); });
                });
            });
        });
        if (const auto opened = m_other->open(m_channel, m_key); isError(opened))
            fail(errorOf(opened));
    }

    QJsonArray secretsToImport() const
    {
        if (!m_options.isSet("secrets"))
            return {};
        QFile file(m_options.value("secrets"));
        file.open(QIODevice::ReadOnly);
        return QJsonDocument::fromJson(file.readAll()).array();
    }

    void collectorEnded(int code, QProcess::ExitStatus status)
    {
        if (status != QProcess::NormalExit || code != 0) {
            const QByteArray errors = m_collector.readAllStandardError().trimmed();
            std::fprintf(stderr, "%s\n", errors.isEmpty() ? "{\"error\":{\"code\":\"collector\"}}" : errors.constData());
            std::exit(1);
        }
        writeLine(stdout, {{"result", m_last}, {"secondPeer", QJsonArray::fromStringList(m_otherErrors)}});
        QCoreApplication::exit(0);
    }

    const QCommandLineParser &m_options;
    SecureBytes m_key;
    QProcess m_collector;
    QTemporaryFile m_inputFile;
    QString m_channel;
    std::unique_ptr<IpcClient> m_client;
    std::unique_ptr<IpcClient> m_other;
    QStringList m_otherErrors;
    QJsonObject m_last;
    int m_imported = 0;
    bool m_finished = false;
};

} // namespace

int main(int argc, char **argv)
{
    QCoreApplication app(argc, argv);
    QCommandLineParser options;
    for (const char *name : {"collector", "data-dir", "legacy-dir", "secrets", "finish", "bootstrap"})
        options.addOption({name, name, "value"});
    options.addOption({"second-peer", "second peer"});
    options.process(app);
    Result<SecureBytes> key = makeRandomKey();
    if (isError(key))
        fail(errorOf(key));
    Helper helper(options, std::get<0>(std::move(key)));
    helper.start();
    return app.exec();
}
