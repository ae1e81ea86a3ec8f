#include "core/CredentialStore.h"
#include "core/CredentialSweep.h"
#include "core/Repository.h"
#include "tests/support/ExpectValue.h"
#include "tests/support/SampleSnapshots.h"
#include "tests/support/TestSupport.h"

#include <QCryptographicHash>
#include <QDir>
#include <QtTest>

using namespace kvel;
using namespace kvel::test;

namespace {

QString fileStem(const QString &reference)
{
    return QString::fromLatin1(QCryptographicHash::hash(reference.toUtf8(), QCryptographicHash::Sha256).toHex());
}

} // namespace

// The states an interrupted printers.save or printers.remove leaves (the steps are
// the ones the printer methods take, cut where a kill could cut them), and what the
// next start's sweep makes of them.
class TestCredentialSweep : public QObject {
    Q_OBJECT

    std::unique_ptr<TempDataDir> m_dir;
    std::unique_ptr<Repository> m_repository;
    std::unique_ptr<CredentialStore> m_credentials;

    QString folder() const { return m_dir->filePath("credentials"); }

    // A fresh process on the same files, as after a kill.
    void restart()
    {
        m_credentials.reset();
        m_repository.reset();
        m_repository = std::make_unique<Repository>(m_dir->filePath("printers.sqlite"));
        m_credentials = std::make_unique<CredentialStore>(
            folder(), makeProtectedFileBackend(folder(), m_dir->filePath("key")));
    }

    void storeSecret(const QString &reference)
    {
        expectValue(m_repository->markCredentialPending(reference));
        QCOMPARE(expectValue(m_credentials->store(reference, SecureBytes(QByteArray("{\"community\":\"x\"}")))),
                 QString("persistent"));
    }

    QStringList filesOnDisk() const
    {
        QStringList files = QDir(folder()).entryList(QDir::Files | QDir::Hidden, QDir::Name);
        return files;
    }

    QStringList filesOf(const QStringList &references) const
    {
        QStringList files;
        for (const QString &reference : references)
            files << fileStem(reference) + ".dpapi" << fileStem(reference) + ".mode";
        files.sort();
        return files;
    }

private Q_SLOTS:
    void init()
    {
        m_dir = std::make_unique<TempDataDir>();
        restart();
    }

    void interruptedSavesAndRemovalsAreCleared()
    {
        // Stored before any crash: two printers, and the cloud's own secret that no
        // printer names and that is no business of the printer sweep.
        storeSecret("printer_kept");
        expectValue(m_repository->savePrinter(samplePrinter("p1", "10.0.0.1"), "printer_kept"));
        storeSecret("printer_old");
        expectValue(m_repository->savePrinter(samplePrinter("p2", "10.0.0.2"), "printer_old"));
        storeSecret("printer_gone");
        expectValue(m_repository->savePrinter(samplePrinter("p3", "10.0.0.3"), "printer_gone"));
        QCOMPARE(expectValue(m_credentials->store("cloud_registration", SecureBytes(QByteArray("token")))),
                 QString("persistent"));

        // A save killed after its secret was stored, before the printer named it.
        storeSecret("printer_orphan");
        // A save of new credentials for p2 killed before the old secret went.
        storeSecret("printer_new");
        expectValue(m_repository->savePrinter(samplePrinter("p2", "10.0.0.2"), "printer_new"));
        // A removal killed before its secret went.
        expectValue(m_repository->removePrinter("p3"));
        // A secret another component removed: only its marker is left.
        QVERIFY(!isError(m_credentials->store("smtp_password", SecureBytes(QByteArray("pw")))));
        QVERIFY(!isError(m_credentials->remove("smtp_password")));
        // The temporary file of a write that never got to its rename.
        QFile interrupted(folder() + "/." + fileStem("printer_new") + ".dpapi.3f9a2c");
        QVERIFY(interrupted.open(QIODevice::WriteOnly));
        interrupted.close();

        restart();
        QCOMPARE(expectValue(m_repository->pendingCredentials()).size(), 3);
        const QJsonObject swept = expectValue(sweepCredentials(*m_repository, *m_credentials));
        QCOMPARE(swept, (QJsonObject{{"secrets", 3}, {"files", 5}}));

        QCOMPARE(filesOnDisk(), filesOf({"printer_kept", "printer_new", "cloud_registration"}));
        QCOMPARE(expectValue(m_credentials->read("printer_new")).toByteArray(), QByteArray("{\"community\":\"x\"}"));
        QCOMPARE(expectValue(m_credentials->read("cloud_registration")).toByteArray(), QByteArray("token"));
        QVERIFY(expectValue(m_repository->pendingCredentials()).isEmpty());

        // Nothing left to do the next time.
        QCOMPARE(expectValue(sweepCredentials(*m_repository, *m_credentials)),
                 (QJsonObject{{"secrets", 0}, {"files", 0}}));
    }

    // The id stands for the reference of a printer stored without one; once such a
    // printer goes, the secret under its id is pending like any other.
    void printerWithoutRecordedReference()
    {
        QCOMPARE(expectValue(m_credentials->store("legacy-1", SecureBytes(QByteArray("{}")))), QString("persistent"));
        expectValue(m_repository->savePrinter(samplePrinter("legacy-1", "10.0.0.9"), {}));
        QVERIFY(expectValue(m_repository->credentialReferenced("legacy-1")));
        expectValue(m_repository->removePrinter("legacy-1"));
        QVERIFY(!expectValue(m_repository->credentialReferenced("legacy-1")));
        restart();
        expectValue(sweepCredentials(*m_repository, *m_credentials));
        QVERIFY(filesOnDisk().isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestCredentialSweep)
#include "tst_credentialsweep.moc"
