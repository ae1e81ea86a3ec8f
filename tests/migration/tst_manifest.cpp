/*
 * Tests reading, writing and checkpointing of the migration manifest upgrade.json, and the path
 * and session logic of Upgrade::Impl. Each test starts with an empty private native directory that
 * init recreates. Data rows give manifest text with placeholders that reading swaps for this run's
 * paths before writing the file, then compare readManifest's result with the parsed text or with
 * the expected error. Other tests check that only a private regular file is used, that a failed
 * save keeps the earlier file, how upgrade paths depend on the phase, and that verifySession
 * matches the id and both directories.
 */
#include "migration/Manifest.h"
#include "platform/PrivateDirectory.h"
#include "tests/migration/MigrationTestSupport.h"

#include <QtTest>

#include <unistd.h>

using namespace kvel;
using namespace kvel::test;

namespace {

// Errors shared by many rows: faulty manifest content, a missing or oversized file, and a path
// that is not a private file.
const Error invalid{"migration-manifest", "Invalid migration manifest"};
const Error unreadable{"migration-manifest", "Cannot read migration manifest"};
const Error notPrivate{"local-ownership", "Private collector data or peer ownership could not be verified"};

QByteArray compactText(const QJsonObject &object)
{
    // Compact output holds no line breaks, which writingRoundTrips also expects of the file on
    // disk.
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// The manifest text padded with a filler member to exactly size bytes.
QByteArray paddedTo(QJsonObject manifest, qsizetype size)
{
    // The text is measured with an empty filler first; each 'f' then adds exactly one byte, so
    // paddedTo(m, 1048576) yields 1048576 bytes. size must be at least the length with the empty
    // filler.
    manifest.insert("filler", "");
    const qsizetype missing = size - compactText(manifest).size();
    manifest.insert("filler", QString(missing, u'f'));
    return compactText(manifest);
}

} // namespace

class TestManifest : public QObject {
    Q_OBJECT

    MigrationDirs m_dirs;

    QString manifestPath() const { return m_dirs.native + "/upgrade.json"; }

private Q_SLOTS:
    void init()
    {
        // Removing and recreating the directory drops any manifest, link or folder an earlier test
        // left, so missingManifestCannotBeRead finds no file.
        QDir(m_dirs.native).removeRecursively();
        QVERIFY(!isError(ensurePrivateDirectory(m_dirs.native, true)));
    }

    void reading_data()
    {
        QTest::addColumn<QByteArray>("text"); // or the size of a padded valid manifest
        QTest::addColumn<QString>("code"); // empty: accepted
        QTest::addColumn<QString>("message");

        // Starts from a sample manifest whose directories use the NATIVE placeholder, then removes
        // key when value is Undefined or sets it otherwise.
        auto with = [](const char *key, const QJsonValue &value) {
            QJsonObject manifest = sampleManifest("NATIVE");
            if (value.isUndefined())
                manifest.remove(key);
            else
                manifest.insert(key, value);
            return compactText(manifest);
        };
        // Every phase name is accepted exactly as listed; the row for a phase in other case shows
        // the match is case sensitive.
        for (const QString &phase : migrationPhases)
            QTest::addRow("phase %s", qPrintable(phase)) << with("phase", phase) << QString() << QString();
        // The compact writer prints the version as 1, so the text is edited to 1.0; a whole-valued
        // version written with a decimal point must still be accepted.
        QTest::addRow("version 1.0") << compactText(sampleManifest("NATIVE")).replace("\"version\":1", "\"version\":1.0")
                                     << QString() << QString();
        QTest::addRow("id with braces in upper case")
            << with("id", "{0B8E5D2C-3F4A-4C1E-9B7D-6A5F4E3D2C1B}") << QString() << QString();
        QTest::addRow("further members kept") << with("installedHashes", QJsonObject{{"x", "y"}}) << QString()
                                              << QString();
        QTest::addRow("version as text") << with("version", "1") << invalid.code << invalid.message;
        QTest::addRow("version 2") << with("version", 2) << invalid.code << invalid.message;
        QTest::addRow("no version") << with("version", QJsonValue::Undefined) << invalid.code << invalid.message;
        QTest::addRow("null id") << with("id", "00000000-0000-0000-0000-000000000000") << invalid.code
                                 << invalid.message;
        QTest::addRow("id not a uuid") << with("id", "migration-1") << invalid.code << invalid.message;
        QTest::addRow("numeric id") << with("id", 7) << invalid.code << invalid.message;
        // A trailing slash or a different letter case in nativeDir is refused rather than taken as
        // the same directory.
        QTest::addRow("native dir with trailing slash") << with("nativeDir", "NATIVE/") << invalid.code
                                                        << invalid.message;
        QTest::addRow("native dir in other case") << with("nativeDir", "CASED") << invalid.code << invalid.message;
        QTest::addRow("legacy dir not text") << with("legacyDir", 1) << invalid.code << invalid.message;
        QTest::addRow("phase in other case") << with("phase", "Active") << invalid.code << invalid.message;
        QTest::addRow("unknown phase") << with("phase", "done") << invalid.code << invalid.message;
        // Text that is not a JSON object, and an empty file, are corrupt data rather than a
        // manifest error.
        QTest::addRow("not an object") << QByteArray("[1]") << "corrupt-data" << "Invalid stored record";
        QTest::addRow("empty file") << QByteArray() << "corrupt-data" << "Invalid stored record";
        // These rows hold a byte count as text, and reading pads a valid manifest to that size.
        // Exactly 1 MiB is accepted, and one byte more cannot be read.
        QTest::addRow("exactly 1 MiB") << QByteArray("1048576") << QString() << QString();
        QTest::addRow("1 MiB and a byte") << QByteArray("1048577") << unreadable.code << unreadable.message;
    }

    void reading()
    {
        QFETCH(QByteArray, text);
        QFETCH(QString, code);
        QFETCH(QString, message);

        // The placeholders stand for this run's native directory, and for it with
        // its last component in another letter case.
        QByteArray content = text;
        // Only the size rows parse as a positive number; JSON text starting with a brace or
        // bracket, and empty text, give 0.
        if (text.toLongLong() > 0)
            content = paddedTo(sampleManifest(m_dirs.native), text.toLongLong());
        // Each quoted value starting with NATIVE gets the native path in its place, so NATIVE/
        // becomes the path with a trailing slash.
        content.replace("\"NATIVE", "\"" + m_dirs.native.toUtf8());
        // chopped(6) drops the last six characters, so a native path such as /tmp/r/native becomes
        // /tmp/r/Native.
        content.replace("\"CASED\"", "\"" + m_dirs.native.chopped(6).toUtf8() + "Native\"");
        QVERIFY(writeText(manifestPath(), content));
        // The comparison runs inside the lambda, so an accepted manifest must also equal the
        // written text parsed. An accepted row then expects nothing thrown, matching its null code
        // and message.
        const Error error = thrownBy([&] {
            const QJsonObject manifest = readManifest(m_dirs.native);
            QCOMPARE(manifest, QJsonDocument::fromJson(content).object());
        });
        QCOMPARE(error, (Error{code, message}));
    }

    void readingRefusesFilesThatAreNotPrivate_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addRow("symbolic link") << "link";
        QTest::addRow("second hard link") << "hardlink";
        QTest::addRow("readable by others") << "open";
        QTest::addRow("a folder") << "folder";
    }

    void readingRefusesFilesThatAreNotPrivate()
    {
        QFETCH(QString, kind);
        const QString elsewhere = m_dirs.root.filePath("elsewhere.json");
        QVERIFY(writeText(elsewhere, compactText(sampleManifest(m_dirs.native))));
        // Each kind puts something other than a private regular file at the manifest path; the
        // last branch, for open, copies the file and lets others read it.
        if (kind == "link")
            QVERIFY(QFile::link(elsewhere, manifestPath()));
        else if (kind == "hardlink")
            QCOMPARE(::link(QFile::encodeName(elsewhere).constData(), QFile::encodeName(manifestPath()).constData()), 0);
        else if (kind == "folder")
            QVERIFY(QDir().mkdir(manifestPath()));
        else {
            QVERIFY(QFile::copy(elsewhere, manifestPath()));
            QVERIFY(QFile::setPermissions(manifestPath(), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadOther));
        }
        QCOMPARE(thrownBy([&] { readManifest(m_dirs.native); }), notPrivate);
        // Writing must be refused too, and the check after it shows that neither call changed the
        // file a link points to.
        QCOMPARE(thrownBy([&] { writeManifest(manifestPath(), sampleManifest(m_dirs.native)); }), notPrivate);
        QCOMPARE(readText(elsewhere), compactText(sampleManifest(m_dirs.native)));
    }

    void missingManifestCannotBeRead()
    {
        // init left no upgrade.json, so this is the plain missing-file case.
        QCOMPARE(thrownBy([&] { readManifest(m_dirs.native); }), unreadable);
    }

    // Saved compact and owner-only, and read back as written.
    void writingRoundTrips()
    {
        const QJsonObject manifest = sampleManifest(m_dirs.native, "preparing");
        writeManifest(manifestPath(), manifest);
        const QByteArray text = readText(manifestPath());
        QVERIFY(!text.contains('\n'));
        QCOMPARE(fileMode(manifestPath()), 0600u);
        QCOMPARE(readManifest(m_dirs.native), manifest);
    }

    // A save that cannot be written leaves the earlier file as it was; the phase in
    // memory has moved on, the file stays authoritative.
    void failedCheckpointKeepsEarlierFile()
    {
        CredentialStore store(m_dirs.native + "/credentials", nullptr);
        Upgrade::Impl upgrade(store);
        upgrade.nativeDir = m_dirs.native;
        upgrade.manifest = sampleManifest(m_dirs.native, "preparing");
        // The first checkpoint succeeds and writes upgrade.json with the new phase.
        upgrade.checkpoint("importing");
        const QByteArray before = readText(manifestPath());
        QCOMPARE(readManifest(m_dirs.native).value("phase"), "importing");

        // A 70000-character value makes the manifest far larger than the 4096-byte limit set
        // below, so the next save cannot complete.
        upgrade.manifest.insert("backupHashes", QJsonObject{{"printers.sqlite", QString(70000, u'a')}});
        {
            // Held only for the failing checkpoint.
            FileSizeLimit limit(4096);
            QCOMPARE(thrownBy([&] { upgrade.checkpoint("activating"); }),
                     (Error{"disk-full", "Cannot save migration checkpoint"}));
        }
        QCOMPARE(upgrade.manifest.value("phase"), "activating");
        QCOMPARE(readText(manifestPath()), before);
        // Listing hidden files too shows that the failed save left no other file beside
        // upgrade.json.
        QCOMPARE(QDir(m_dirs.native).entryList(QDir::Files | QDir::Hidden), QStringList{"upgrade.json"});
    }

    void upgradePaths()
    {
        CredentialStore store(m_dirs.native + "/credentials", nullptr);
        Upgrade::Impl upgrade(store);
        upgrade.nativeDir = m_dirs.native;
        // Only cloud.sqlite exists in the working folder; printers.sqlite does not.
        const QString working = m_dirs.native + "/upgrade/working/";
        QVERIFY(QDir().mkpath(working));
        QVERIFY(writeText(working + "cloud.sqlite", "copy"));

        for (const QString &phase : migrationPhases) {
            upgrade.manifest = sampleManifest(m_dirs.native, phase);
            const bool activating = phase == "activating";
            // For every phase the working printers.sqlite resolves inside the working folder,
            // except in activating, where it resolves to the native directory itself. The working
            // cloud.sqlite, which exists, stays in the working folder in every phase.
            QCOMPARE(upgrade.upgradePath("working", "printers.sqlite"),
                     activating ? m_dirs.native + "/printers.sqlite" : working + "printers.sqlite");
            QCOMPARE(upgrade.upgradePath("working", "cloud.sqlite"), working + "cloud.sqlite");
            // Backup and reconciliation paths do not depend on the phase.
            QCOMPARE(upgrade.upgradePath("backup", "printers.sqlite"),
                     m_dirs.native + "/upgrade/backup/printers.sqlite");
            QCOMPARE(upgrade.upgradePath("reconciliation", "cloud.sqlite"),
                     m_dirs.native + "/upgrade/reconciliation/cloud.sqlite");
        }
    }

    void sessionCheck_data()
    {
        QTest::addColumn<QString>("change");
        QTest::addColumn<bool>("passes");
        QTest::addRow("same migration") << "" << true;
        QTest::addRow("nothing prepared") << "empty" << false;
        QTest::addRow("another id") << "id" << false;
        QTest::addRow("another native directory") << "nativeDir" << false;
        QTest::addRow("another legacy directory") << "legacyDir" << false;
    }

    void sessionCheck()
    {
        QFETCH(QString, change);
        QFETCH(bool, passes);
        CredentialStore store(m_dirs.native + "/credentials", nullptr);
        Upgrade::Impl upgrade(store);
        upgrade.nativeDir = m_dirs.native;
        upgrade.legacyDir = "/srv/legacy";
        const QJsonObject prepared = sampleManifest(m_dirs.native);
        upgrade.manifest = prepared;
        QJsonObject handed = prepared;
        // empty clears the session's stored manifest instead of changing the handed one. id gets
        // another valid uuid, and nativeDir or legacyDir get an x appended, so each row differs in
        // exactly one way that must fail.
        if (change == "empty")
            upgrade.manifest = {};
        else if (change == "id")
            handed.insert("id", "7d1f2a3b-4c5d-4e6f-8a9b-0c1d2e3f4a5b");
        else if (!change.isEmpty())
            handed.insert(change, handed.value(change).toString() + "x");
        const Error error = thrownBy([&] { upgrade.verifySession(handed); });
        // A passing check throws nothing, which compares equal to an empty Error.
        const Error expected = passes ? Error{} : Error{"migration-session", "Migration manifest does not match this session"};
        QCOMPARE(error, expected);
    }
};

QTEST_GUILESS_MAIN(TestManifest)
#include "tst_manifest.moc"
