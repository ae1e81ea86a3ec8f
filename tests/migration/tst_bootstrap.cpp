/*
 * Tests readMigrationBootstrap, which reads a key from a file descriptor as one Base64 line. The
 * lines cases write a line into a pipe and expect either the 32-byte key or one shared error, and
 * check that the reader stops right after the line. Other cases cover a line split across two
 * writes, a writer that stays silent until the timeout, and a descriptor that is not a pipe, which
 * is refused before any read.
 */
#include "migration/MigrationBootstrap.h"
#include "tests/migration/MigrationTestSupport.h"

#include <QElapsedTimer>
#include <QtTest>

#include <fcntl.h>
#include <unistd.h>

#include <thread>

using namespace kvel;
using namespace kvel::test;

namespace {

// The one error every malformed or missing line must produce.
const Error invalid{"migration-bootstrap", "Invalid migration bootstrap"};
// Its standard Base64 holds "/", which the URL alphabet writes as "_".
const QByteArray key = QByteArray::fromHex("00112233445566778899aabbccddeeff102132435465768798a9bacbdcedfe0f");

// A pipe whose reading end stands for the collector's standard input.
struct Pipe {
    // -1 marks a closed end, so closeWriter can run twice, as it does when rest and the destructor
    // both call it.
    int fds[2] = {-1, -1};
    Pipe() { QVERIFY(::pipe(fds) == 0); }
    ~Pipe()
    {
        closeWriter();
        ::close(fds[0]);
    }
    int reader() const { return fds[0]; }
    void write(const QByteArray &bytes) { QCOMPARE(::write(fds[1], bytes.constData(), bytes.size()), bytes.size()); }
    void closeWriter()
    {
        if (fds[1] >= 0)
            ::close(fds[1]);
        fds[1] = -1;
    }
    QByteArray rest()
    {
        // Closing the writer first makes the read return the leftover bytes and then EOF instead
        // of blocking.
        closeWriter();
        QByteArray bytes(4096, '\0');
        const ssize_t count = ::read(fds[0], bytes.data(), bytes.size());
        // A read error or EOF gives an empty result rather than a negative length.
        return bytes.left(count > 0 ? count : 0);
    }
};

// 32 bytes encode to 43 Base64 characters plus one "="; the 43rd character, index 42, carries 2
// unused low bits that a canonical encoding leaves zero. Setting the lowest bit gives a text that
// still decodes to the same key but is not canonical.
QByteArray withLastUnusedBit(QByteArray text)
{
    const QByteArray alphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
    text[42] = alphabet.at(alphabet.indexOf(text.at(42)) | 1);
    return text;
}

} // namespace

class TestBootstrap : public QObject {
    Q_OBJECT

private Q_SLOTS:
    void lines_data()
    {
        QTest::addColumn<QByteArray>("written");
        QTest::addColumn<bool>("closeAfter");
        QTest::addColumn<bool>("accepted");
        const QByteArray text = key.toBase64();
        QTest::addRow("canonical line") << text + "\n" << false << true;
        QTest::addRow("line and more data") << text + "\nmore" << false << true;
        QTest::addRow("carriage return and line feed") << text + "\r\n" << false << false;
        QTest::addRow("no line feed, then closed") << text << true << false;
        QTest::addRow("nothing, closed") << QByteArray() << true << false;
        QTest::addRow("unused bit set") << withLastUnusedBit(text) + "\n" << false << false;
        // 43 characters followed by "A" in place of the "=" padding.
        QTest::addRow("padding missing") << text.left(43) + "A\n" << false << false;
        // 31 bytes encode to 44 characters with "==", so the added "AAAA" makes the line too long.
        QTest::addRow("31 bytes") << key.left(31).toBase64() + "AAAA\n" << false << false;
        QTest::addRow("stray character") << "*" + text.mid(1) + "\n" << false << false;
        QTest::addRow("URL alphabet") << key.toBase64(QByteArray::Base64UrlEncoding) + "\n" << false << false;
    }

    // The key comes back only from a canonical line; nothing after the 45th byte is
    // taken, and a closed pipe ends the wait at once.
    void lines()
    {
        QFETCH(QByteArray, written);
        QFETCH(bool, closeAfter);
        QFETCH(bool, accepted);
        Pipe input;
        input.write(written);
        if (closeAfter)
            input.closeWriter();
        QElapsedTimer elapsed;
        elapsed.start();
        const Error error = thrownBy([&] {
            const SecureBytes read = readMigrationBootstrap(input.reader(), 60000);
            // This check runs only when nothing was thrown.
            QCOMPARE(read.toByteArray(), key);
        });
        QCOMPARE(error, accepted ? Error{} : invalid);
        QVERIFY(elapsed.elapsed() < 30000); // never the whole wait
        if (accepted)
            QCOMPARE(input.rest(), written.mid(45));
    }

    // A line written in pieces, the last one a little later, is still taken whole.
    void linesInPieces()
    {
        Pipe input;
        const QByteArray line = key.toBase64() + "\n";
        input.write(line.left(20));
        // The thread captures by reference, and join runs before input and line go out of scope.
        std::thread late([&input, &line] {
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
            input.write(line.mid(20));
        });
        const SecureBytes read = readMigrationBootstrap(input.reader(), 60000);
        late.join();
        QCOMPARE(read.toByteArray(), key);
    }

    void silentWriterTimesOut()
    {
        Pipe input;
        // The writer stays open and silent, so only the 200 ms limit ends the read.
        QCOMPARE(thrownBy([&] { readMigrationBootstrap(input.reader(), 200); }), invalid);
    }

    // Standard input from a file is refused before anything is read from it.
    void fileIsNotAPipe()
    {
        TempDataDir dir;
        QVERIFY(writeText(dir.filePath("key"), key.toBase64() + "\n"));
        const int fd = ::open(QFile::encodeName(dir.filePath("key")).constData(), O_RDONLY);
        QVERIFY(fd >= 0);
        QCOMPARE(thrownBy([&] { readMigrationBootstrap(fd, 1000); }),
                 (Error{"migration-bootstrap", "Use the legacy migration helper"}));
        // The offset still at 0 proves that nothing was read from the file.
        QCOMPARE(::lseek(fd, 0, SEEK_CUR), 0);
        ::close(fd);
    }
};

QTEST_GUILESS_MAIN(TestBootstrap)
#include "tst_bootstrap.moc"
