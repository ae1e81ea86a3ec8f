// The real collector program end to end: a printer served by snmpsim runs low on
// toner, the collector sends the notification with its card over STARTTLS to
// python3-aiosmtpd, and a crash in the middle of the message data is recovered.
#include "ipc/IpcClient.h"
#include "tests/support/CollectorProcess.h"
#include "tests/support/CollectorWindow.h"
#include "tests/support/ScriptedSmtpServer.h"
#include "tests/support/SmtpTestServer.h"
#include "tests/support/SnmpRec.h"
#include "tests/support/SnmpSim.h"
#include "tests/support/SystemTrust.h"
#include "tests/support/TestCertificates.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QJsonArray>
#include <QtTest>

#include <optional>

#include <unistd.h>

using namespace kvel;
using namespace kvel::test;

namespace {

using Step = ScriptedSmtpServer::Step;

const QString levelOid = QStringLiteral("1.3.6.1.2.1.43.11.1.1.9.1.");

// A copy of the colour MFP recording, named so that it answers the community
// "office", with the given levels (of 100) for the supplies by index and a serial number.
bool writeRecording(const QString &path, const QMap<int, int> &levels)
{
    QFile source(recordingPath("colour-mfp"));
    QFile copy(path);
    if (!source.open(QIODevice::ReadOnly) || !copy.open(QIODevice::WriteOnly))
        return false;
    QByteArray text;
    for (QByteArray line : source.readAll().split('\n')) {
        for (auto it = levels.begin(); it != levels.end(); ++it) {
            if (line.startsWith((levelOid + QString::number(it.key()) + "|").toLatin1()))
                line = (levelOid + QString("%1|2|%2").arg(it.key()).arg(it.value())).toLatin1();
        }
        text += line + '\n';
    }
    copy.write(SnmpRec::withVariable(text, "1.3.6.1.2.1.43.5.1.1.17.1", "4|OFFICE-7731"));
    return copy.flush();
}

QJsonObject resultOf(const QJsonObject &line)
{
    return line.value("result").toObject();
}

QString codeOf(const QJsonObject &line)
{
    return line.value("error").toObject().value("code").toString();
}

// The collector program and a window connection to it that carries the test's
// questions: a request-mode process for each would start another sanitized collector,
// seconds of CPU apiece on a busy machine, beside the collector drawing its card.
class Collector {
public:
    void setCommandPrefix(const QStringList &prefix) { m_process.setCommandPrefix(prefix); }
    bool start(const QString &dataDir)
    {
        m_window.emplace();
        return m_process.start(dataDir) && openCollectorWindow(*m_window, dataDir);
    }
    // Ends the program at once, as a crash would.
    void kill()
    {
        m_window.reset();
        m_process.kill();
    }
    QJsonObject request(const QString &method, const QJsonObject &params = {})
    {
        return callCollector(*m_window, method, params);
    }
    QString log() { return m_process.log(); }

private:
    CollectorProcess m_process{QStringLiteral(KVEL_COLLECTOR_PATH)};
    std::optional<IpcClient> m_window;
};

QJsonArray historyRows(Collector &collector)
{
    return resultOf(collector.request("email.history")).value("rows").toArray();
}

} // namespace

class TestEmailCollector : public QObject {
    Q_OBJECT
private Q_SLOTS:
    void initTestCase()
    {
        if (::geteuid() != 0)
            QSKIP("the collector trusts the test CA inside a mount namespace, which needs root");
        QVERIFY(m_root.isValid());
        QVERIFY(isolateUserFolders(m_root.filePath("user")));
        QVERIFY(m_certificates.create(m_root.path()));
        // The collector trusts the test CA as a system CA, with verification on.
        QVERIFY2(m_trust.prepare(m_certificates.caFile), qPrintable(m_trust.log()));
        QVERIFY(trustCertificateAuthority(m_certificates.caFile)); // for the scripted server's own socket
        QDir().mkpath(m_root.filePath("low"));
        QDir().mkpath(m_root.filePath("refilled"));
        // Magenta (1.3) is at 14 % in the recording; the copies raise it and set the
        // black toner (1.1) low, then refilled.
        QVERIFY(writeRecording(m_root.filePath("low/office.snmprec"), {{1, 5}, {3, 60}}));
        QVERIFY(writeRecording(m_root.filePath("refilled/office.snmprec"), {{1, 95}, {3, 60}}));
    }

    void lowTonerSendsTheCard()
    {
        SmtpTestServer mail;
        QVERIFY(mail.start(m_certificates, {false, "ops", "s3cret", {}, {}}));
        SnmpSim agent;
        Collector collector;
        const QString dataDir = freshDataDir();
        QVERIFY(startWithLowPrinter(collector, dataDir, agent, mail.port()));

        QVERIFY2(mail.waitForMessages(1, 90000), qPrintable(collector.log() + mail.log()));
        const QJsonObject summary = mail.summary(1);
        QCOMPARE(summary["subject"].toString(), QStringLiteral("Inkrow: Warning - Office printer"));
        QCOMPARE(summary["rcptTos"].toArray(), QJsonArray{"ops@example.com"});
        const QJsonArray parts = summary["parts"].toArray();
        const QString plain = QString::fromUtf8(QByteArray::fromBase64(parts[1]["payload"].toString().toLatin1()));
        QVERIFY2(plain.contains(": 5% remaining\n"), qPrintable(plain));
        QVERIFY(plain.contains("Printer: Office printer\nModel: "));
        QVERIFY2(plain.contains("\nSerial: OFFICE-7731\n"), qPrintable(plain));
        const QByteArray card = QByteArray::fromBase64(parts[4]["payload"].toString().toLatin1());
        QVERIFY(card.startsWith("\x89PNG\r\n\x1a\n"));
        QCOMPARE(card.mid(16, 4), QByteArray("\0\0\x03\xe8", 4)); // 1000 pixels wide: the drawn card

        QJsonArray rows;
        QTRY_VERIFY_WITH_TIMEOUT((rows = historyRows(collector)).size() == 1
                                     && rows[0].toObject()["state"].toString() == "accepted",
                                 30000);
        QCOMPARE(rows[0].toObject()["printerName"].toString(), QStringLiteral("Office printer"));

        // The next poll finds the toner still low: nothing new.
        const QString first = polledAt(collector);
        collector.request("printers.refresh", {{"id", "office"}});
        QTRY_VERIFY_WITH_TIMEOUT(polledAt(collector) != first, 60000);
        QCOMPARE(historyRows(collector).size(), 1);

        // A fresh reading of a refilled toner resolves the condition: a recovery mail.
        const quint16 port = agent.port();
        agent.stop();
        agent.setPort(port);
        QVERIFY(agent.start({m_root.filePath("refilled/office.snmprec")}));
        const QString second = polledAt(collector);
        collector.request("printers.refresh", {{"id", "office"}});
        QVERIFY2(mail.waitForMessages(2, 90000), qPrintable(collector.log()));
        QCOMPARE(mail.summary(2)["subject"].toString(), QStringLiteral("Inkrow: Recovered - Office printer"));
        QVERIFY(polledAt(collector) != second);
        rows = historyRows(collector);
        QCOMPARE(rows.size(), 2);
        QVERIFY(rows[0].toObject()["conditions"][0]["message"].toString().startsWith("Recovered: "));
        QCOMPARE(rows[0].toObject()["conditions"][0]["event"].toString(), QStringLiteral("recovery"));
    }

    // Killed while the server has the message data but has not answered: after the
    // restart the delivery is "unconfirmed" and goes again only when asked.
    void killedDuringTheData()
    {
        ScriptedSmtpServer mail(m_certificates);
        const QList<Step> toTheData{{"EHLO", "250-scripted\r\n250-STARTTLS\r\n250 8BITMIME\r\n"},
                                    {"STARTTLS", "220 go ahead\r\n", Step::StartTls},
                                    {"EHLO", "250-scripted\r\n250 AUTH PLAIN\r\n"},
                                    {"AUTH PLAIN", "235 ok\r\n"},
                                    {"MAIL", "250 ok\r\n"},
                                    {"RCPT", "250 ok\r\n"},
                                    {"DATA", "354 go on\r\n"}};
        mail.setScript("220 scripted ESMTP\r\n", toTheData); // silent after the data
        QVERIFY(mail.start());
        SnmpSim agent;
        Collector collector;
        const QString dataDir = freshDataDir();
        QVERIFY(startWithLowPrinter(collector, dataDir, agent, mail.serverPort()));

        QTRY_VERIFY_WITH_TIMEOUT(mail.messageData().endsWith("\r\n.\r\n"), 90000);
        collector.kill();
        QVERIFY2(collector.start(dataDir), qPrintable(collector.log()));
        QJsonArray rows = historyRows(collector);
        QCOMPARE(rows.size(), 1);
        const QJsonObject row = rows[0].toObject();
        QCOMPARE(row["state"].toString(), QStringLiteral("unconfirmed"));
        QCOMPARE(row["error"].toString(), QStringLiteral("restart"));
        QCOMPARE(row["attempt"].toInteger(), 1);

        // Polls and delivery steps go on; the delivery is not sent again on its own.
        const QString before = polledAt(collector);
        collector.request("printers.refresh", {{"id", "office"}});
        QTRY_VERIFY_WITH_TIMEOUT(polledAt(collector) != before, 60000);
        QCOMPARE(mail.connections(), 1);

        const QString id = row["id"].toString();
        QCOMPARE(codeOf(collector.request("email.retry", {{"id", id}})), QStringLiteral("duplicate-warning"));
        mail.setScript("220 scripted ESMTP\r\n", toTheData + QList<Step>{{".", "250 queued\r\n"}});
        QCOMPARE(resultOf(collector.request("email.retry", {{"id", id}, {"acknowledgeDuplicate", true}})),
                 (QJsonObject{{"queued", true}}));
        QTRY_VERIFY_WITH_TIMEOUT(historyRows(collector)[0].toObject()["state"].toString() == "accepted", 90000);
        QCOMPARE(mail.connections(), 2);
        // The same message, with the same Message-ID, went twice.
        const QByteArray data = mail.messageData();
        const QByteArray messageId = data.mid(data.indexOf("Message-ID: "), data.indexOf('\r', data.indexOf("Message-ID: "))
                                                                                  - data.indexOf("Message-ID: "));
        QVERIFY(messageId.size() > 20);
        QCOMPARE(data.count(messageId), 2);
    }

private:
    QString freshDataDir()
    {
        const QString dir = m_root.filePath(QString("data-%1").arg(++m_dirs));
        QDir().mkpath(dir);
        QFile::setPermissions(dir, QFile::ReadOwner | QFile::WriteOwner | QFile::ExeOwner);
        return dir;
    }

    // The agent serves the low-toner copy; the collector trusts the test CA, sends
    // e-mail to 127.0.0.1 at smtpPort and watches the printer "office".
    bool startWithLowPrinter(Collector &collector, const QString &dataDir, SnmpSim &agent, quint16 smtpPort)
    {
        if (!agent.start({m_root.filePath("low/office.snmprec")}))
            return false;
        collector.setCommandPrefix(m_trust.commandPrefix());
        if (!collector.start(dataDir)) {
            qWarning("collector did not start: %s", qPrintable(collector.log()));
            return false;
        }
        saveEmailSettings(collector, smtpPort);
        addPrinter(collector, agent.port());
        return !QTest::currentTestFailed();
    }

    void saveEmailSettings(Collector &collector, quint16 port)
    {
        const QJsonObject config{
            {"smtp", QJsonObject{{"host", "127.0.0.1"}, {"port", port}, {"security", "starttls"}, {"username", "ops"},
                                 {"senderName", "Inkrow"}, {"senderEmail", "collector@example.com"}}},
            {"preferences", QJsonObject{{"enabled", true}, {"recipients", QJsonArray{"ops@example.com"}},
                                        {"events", QJsonArray{"low-toner", "recovery"}}}}};
        const QJsonObject saved = collector.request(
            "email.save", {{"generation", 0}, {"config", config}, {"passwordAction", "replace"}, {"password", "s3cret"}});
        QCOMPARE(resultOf(saved).value("generation").toInteger(), 2);
    }

    void addPrinter(Collector &collector, quint16 port)
    {
        const qint64 generation = resultOf(collector.request("runtime.info")).value("generation").toInteger();
        const QJsonObject saved = collector.request(
            "printers.save",
            {{"generation", generation},
             {"config", QJsonObject{{"id", "office"}, {"name", "Office printer"}, {"host", "127.0.0.1"},
                                    {"port", port}, {"version", "2c"}}},
             {"credentials", QJsonObject{{"version", "2c"}, {"community", "office"}}}});
        QVERIFY2(!saved.contains("error"), qPrintable(codeOf(saved)));
        collector.request("printers.refresh", {{"id", "office"}});
    }

    // When the printer's latest snapshot was taken ("" before any).
    static QString polledAt(Collector &collector)
    {
        return resultOf(collector.request("printers.get", {{"id", "office"}}))
            .value("snapshot")
            .toObject()
            .value("attemptedAt")
            .toString();
    }

    TempDataDir m_root;
    int m_dirs = 0;
    TestCertificates m_certificates;
    SystemTrust m_trust;
};

QTEST_GUILESS_MAIN(TestEmailCollector)
#include "tst_emailcollector.moc"
