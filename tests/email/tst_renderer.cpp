/*
 * Tests Renderer, which turns a card, or a Delivery through buildCard, into PNG bytes by running a
 * program with an input file path and an output path, then reports a Result to a callback. init
 * gives each test a fresh temporary data folder, and cleanup checks that no render-* work folder
 * is left behind. Tests run either the real program or small shell scripts that produce oversized,
 * unsigned, linked, failing, killed or slow output. renderAndWait runs the event loop until the
 * single completion and checks that the renderer is idle. Further tests cover the input size
 * limit, folder permissions, pruning of old work folders, one render at a time, starting a render
 * from its own completion, cancelling, and destroying the renderer mid-render.
 */
#include "email/NotificationCard.h"
#include "email/Renderer.h"

#include "tests/email/EmailTestData.h"
#include "tests/support/TestSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QJsonArray>
#include <QJsonDocument>
#include <QtTest>

#include <csignal>
#include <fcntl.h>
#include <optional>
#include <type_traits>
#include <sys/stat.h>

using kvel::Error;
using kvel::Result;
using kvel::email::buildCard;
using kvel::email::Delivery;
using kvel::email::Renderer;
using kvel::email::RendererOptions;
using kvel::email::sampleDelivery;
using kvel::test::TempDataDir;

namespace {

// Longer than any render may take, so that a slow one still reports its own outcome.
constexpr int waitMs = kvel::test::cardRenderLimitMs + 30000;

// The scripts write the same eight bytes with printf octal escapes.
const QByteArray pngSignature("\x89PNG\r\n\x1a\n", 8);

// A fixed valid card for tests that only need some input to render.
QJsonObject sampleCard()
{
    return {{"title", QStringLiteral("Inkrow \u00b7 Sample notification")},
            {"severity", QStringLiteral("Attention required")},
            {"lines", QJsonArray{QStringLiteral("Printer: Office printer"), QStringLiteral("Model: Laser 4000"),
                                 QStringLiteral("Address: 192.168.1.50"), QStringLiteral("Serial: Unavailable"),
                                 QStringLiteral("Observed: 2026-01-05T09:00:00Z UTC"),
                                 QStringLiteral("Black toner: 8% remaining")}}};
}

// A card whose compact JSON is exactly size bytes; the program ignores the padding key.
QJsonObject cardOfSize(qsizetype size)
{
    // Measures the compact JSON with empty padding, then adds one 'p' per missing byte. Each 'p'
    // adds exactly one byte, so the result is exactly size bytes.
    QJsonObject card = sampleCard();
    card.insert("padding", QString());
    const qsizetype bare = QJsonDocument(card).toJson(QJsonDocument::Compact).size();
    card.insert("padding", QString(size - bare, QLatin1Char('p')));
    return card;
}

// Success maps to an empty string, so an empty expected message means the image was accepted.
QString errorMessage(const Result<QByteArray> &result)
{
    return kvel::isError(result) ? kvel::errorOf(result).message : QString();
}

// lstat reports on a link itself rather than its target. Masking with 07777 keeps the permission,
// setuid, setgid and sticky bits, and a failed lstat gives -1.
int modeOf(const QString &path)
{
    struct stat status {};
    return ::lstat(QFile::encodeName(path).constData(), &status) == 0 ? int(status.st_mode & 07777) : -1;
}

// Sets both the access and modification times to the given number of hours ago.
// AT_SYMLINK_NOFOLLOW ages a link itself, which render-link needs.
void setAgeHours(const QString &path, int hours)
{
    const qint64 when = QDateTime::currentSecsSinceEpoch() - qint64(hours) * 3600;
    const struct timespec times[2] = {{when, 0}, {when, 0}};
    QVERIFY(::utimensat(AT_FDCWD, QFile::encodeName(path).constData(), times, AT_SYMLINK_NOFOLLOW) == 0);
}

} // namespace

class TestRenderer : public QObject {
    Q_OBJECT

private:
    // Optional so init can create a fresh folder for each test and cleanup can remove it after its
    // checks.
    std::optional<TempDataDir> m_dir;

    QString rendersDir() const { return m_dir->filePath(QStringLiteral("cache/email-renders")); }

    RendererOptions options(const QString &program = QStringLiteral(KVEL_EMAIL_RENDER_PATH),
                            int timeLimitMs = kvel::test::cardRenderLimitMs)
    {
        return RendererOptions{program, rendersDir(), timeLimitMs, 1000};
    }

    // A stand-in program: a shell script called with the input and output paths.
    QString script(const QString &name, const QByteArray &body)
    {
        // The script is owner-only read, write and execute. If the file cannot be opened, an empty
        // path comes back and the renderer gets no program.
        const QString path = m_dir->filePath(name);
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly))
            return {};
        file.write("#!/bin/sh\n" + body + "\n");
        file.close();
        file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        return path;
    }

    // Only directories named render-* count as work folders. Other names and plain files are
    // ignored.
    QStringList workFolders() const
    {
        return QDir(rendersDir()).entryList({QStringLiteral("render-*")}, QDir::Dirs | QDir::NoDotAndDotDot);
    }

    // Renders a delivery or a card and waits for its one completion.
    template <typename Input>
    static Result<QByteArray> renderAndWait(Renderer &renderer, const Input &input)
    {
        // The callback may run during the render call itself, for refusals, or later from the
        // event loop, so outcome and calls are captured by reference.
        std::optional<Result<QByteArray>> outcome;
        int calls = 0;
        const auto done = [&](Result<QByteArray> result) {
            ++calls;
            outcome = std::move(result);
        };
        if constexpr (std::is_same_v<Input, Delivery>)
            renderer.render(input, done);
        else
            renderer.renderCard(input, done);
        // Errors with code "test" come from this harness and not from the renderer.
        if (!QTest::qWaitFor([&] { return outcome.has_value(); }, waitMs))
            return Error{"test", "no completion"};
        // Exactly one completion, and the renderer is idle when it arrives.
        QTest::qWait(10);
        if (calls != 1 || renderer.busy())
            return Error{"test", QStringLiteral("%1 completions, busy %2").arg(calls).arg(renderer.busy())};
        return *outcome;
    }

private slots:
    void init()
    {
        m_dir.emplace();
        QVERIFY(m_dir->isValid());
    }

    // The check must run before reset, which deletes the folder.
    void cleanup()
    {
        // No render leaves its card or image behind.
        QVERIFY2(workFolders().isEmpty(), qPrintable(workFolders().join(',')));
        m_dir.reset();
    }

    // Uses the real program. PNG stores width at bytes 16–19 and height at bytes 20–23,
    // big-endian, so the image is 1000 by 754 for the eight card lines. The renders folder is
    // created owner-only.
    void rendersTheSampleCard()
    {
        const Delivery sample = sampleDelivery(QDateTime(QDate(2026, 1, 5), QTime(9, 0), Qt::UTC));
        Renderer renderer(nullptr, options());
        const Result<QByteArray> result = renderAndWait(renderer, sample);
        QVERIFY2(!kvel::isError(result), qPrintable(errorMessage(result)));
        const QByteArray png = std::get<QByteArray>(result);
        QVERIFY(png.startsWith(pngSignature));
        QCOMPARE(qFromBigEndian<quint32>(png.constData() + 16), 1000u);
        QCOMPARE(qFromBigEndian<quint32>(png.constData() + 20), 754u);  // 8 lines
        QCOMPARE(modeOf(rendersDir()), 0700);

        // The README shows this card, drawn by tools/render-sample-card.sh from docs/.
        QFile shown(qEnvironmentVariable("KVEL_TEST_SOURCE_DIR") + QStringLiteral("/docs/notification-card.json"));
        QVERIFY(shown.open(QIODevice::ReadOnly));
        // KVEL_TEST_SOURCE_DIR locates the checked-in card, which must equal buildCard of the same
        // sample.
        QCOMPARE(QJsonDocument::fromJson(shown.readAll()).object(), buildCard(sample));
    }

    // Each row gives a script body, a time limit, the expected error and, on success, the image
    // size. Eight signature bytes plus 2097144 zero bytes are exactly 2 MiB (2097152) and pass.
    // One more byte is refused.
    void failures_data()
    {
        QTest::addColumn<QByteArray>("body");
        QTest::addColumn<int>("timeLimitMs");
        QTest::addColumn<QString>("message");  // empty: the image is accepted
        QTest::addColumn<int>("size");

        const QString failed = QStringLiteral("Notification image could not be generated");
        const int limit = kvel::test::cardRenderLimitMs;
        const QByteArray signature = "printf '\\211PNG\\r\\n\\032\\n' > \"$2\"";
        QTest::addRow("2 MiB image") << signature + "\nhead -c 2097144 /dev/zero >> \"$2\"" << limit << QString()
                                     << 2097152;
        QTest::addRow("2 MiB + 1 byte") << signature + "\nhead -c 2097145 /dev/zero >> \"$2\"" << limit << failed << 0;
        QTest::addRow("not a PNG") << QByteArray("echo 'not an image' > \"$2\"") << limit << failed << 0;
        // The output is a link to a real PNG, and it is still refused.
        QTest::addRow("image as a symbolic link")
            << QByteArray("ln -s \"$KVEL_TEST_PNG\" \"$2\"") << limit << failed << 0;
        QTest::addRow("no image") << QByteArray("exit 0") << limit << failed << 0;
        // A valid signature does not save a run that exits nonzero or dies from a signal. The
        // sleeping row uses a 300 ms limit.
        QTest::addRow("image and exit code 5") << signature + "\nexit 5" << limit << failed << 0;
        QTest::addRow("killed by a signal") << signature + "\nkill -9 $$" << limit << failed << 0;
        QTest::addRow("sleeps past the limit") << signature + "\nexec sleep 60" << 300 << failed << 0;
    }

    void failures()
    {
        QFETCH(QByteArray, body);
        QFETCH(int, timeLimitMs);
        QFETCH(QString, message);
        QFETCH(int, size);
        // A valid image elsewhere, for the script that links to it.
        const QString elsewhere = m_dir->filePath(QStringLiteral("elsewhere.png"));
        QFile png(elsewhere);
        QVERIFY(png.open(QIODevice::WriteOnly));
        png.write(pngSignature + QByteArray(100, '\0'));
        png.close();
        qputenv("KVEL_TEST_PNG", QFile::encodeName(elsewhere));

        Renderer renderer(nullptr, options(script(QStringLiteral("stand-in.sh"), body), timeLimitMs));
        QElapsedTimer elapsed;
        elapsed.start();
        const Result<QByteArray> result = renderAndWait(renderer, sampleCard());
        QCOMPARE(errorMessage(result), message);
        if (message.isEmpty())
            QCOMPARE(std::get<QByteArray>(result).size(), size);
        else
            QCOMPARE(kvel::errorOf(result).code, QStringLiteral("render"));
        // Passing in under 60 s shows the sleeping program was stopped rather than waited out.
        QVERIFY(elapsed.elapsed() < 60000);  // never waits out the sleeping program
    }

    void programThatCannotStart_data()
    {
        QTest::addColumn<bool>("exists");
        QTest::addRow("missing") << false;
        QTest::addRow("not executable") << true;
    }

    // The file is written without an execute bit, so both rows fail to start. That gives a message
    // of its own, distinct from a failed render.
    void programThatCannotStart()
    {
        QFETCH(bool, exists);
        QString program = m_dir->filePath(QStringLiteral("kvel-email-render"));
        if (exists) {
            QFile file(program);
            QVERIFY(file.open(QIODevice::WriteOnly));
            file.write("#!/bin/sh\nexit 0\n");
        }
        Renderer renderer(nullptr, options(program));
        const Result<QByteArray> result = renderAndWait(renderer, sampleCard());
        QCOMPARE(errorMessage(result), QStringLiteral("Notification renderer unavailable"));
    }

    void inputFileAndEnvironment()
    {
        // The stand-in reports what it was given and fails.
        const QString report = m_dir->filePath(QStringLiteral("report"));
        // The script records the permissions of the input folder and input file, its own
        // QT_QPA_PLATFORM, the output file name and the input content, then exits 1.
        const QByteArray body = "{ stat -c %a \"$(dirname \"$1\")\" \"$1\"; echo \"$QT_QPA_PLATFORM\"; "
                                "basename \"$2\"; cat \"$1\"; } > '"
                              + QFile::encodeName(report) + "'\nexit 1";
        // Setting xcb in the parent shows that the child's offscreen value is set by the renderer,
        // not inherited. It is restored right after.
        qputenv("QT_QPA_PLATFORM", "xcb");
        Renderer renderer(nullptr, options(script(QStringLiteral("report.sh"), body)));
        const Result<QByteArray> result = renderAndWait(renderer, sampleCard());
        qputenv("QT_QPA_PLATFORM", "offscreen");
        QCOMPARE(errorMessage(result), QStringLiteral("Notification image could not be generated"));
        QFile file(report);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QList<QByteArray> lines = file.readAll().split('\n');
        QCOMPARE(lines.value(0), QByteArray("700"));
        QCOMPARE(lines.value(1), QByteArray("600"));
        QCOMPARE(lines.value(2), QByteArray("offscreen"));
        QCOMPARE(lines.value(3), QByteArray("card.png"));
        // The input file holds the card as compact JSON and nothing else.
        QCOMPARE(lines.value(4), QJsonDocument(sampleCard()).toJson(QJsonDocument::Compact));
    }

    // 131072 bytes of compact JSON is the largest input accepted. One byte more is refused before
    // any program starts, so the callback runs inside renderCard.
    void inputSizeLimit()
    {
        Renderer renderer(nullptr, options());
        const Result<QByteArray> largest = renderAndWait(renderer, cardOfSize(131072));
        QVERIFY2(!kvel::isError(largest), qPrintable(errorMessage(largest)));

        bool called = false;
        renderer.renderCard(cardOfSize(131073), [&](Result<QByteArray> result) {
            called = true;
            QCOMPARE(errorMessage(result), QStringLiteral("Notification image input unavailable"));
        });
        QVERIFY(called);  // refused during the call
        QVERIFY(!renderer.busy());
    }

    // A folder left at 0705 is tightened to 0700 by the next render.
    void privateFolder()
    {
        // An existing folder open to others is closed to them.
        QVERIFY(QDir().mkpath(rendersDir()));
        QVERIFY(QFile::setPermissions(rendersDir(), QFileDevice::ReadOwner | QFileDevice::WriteOwner
                                                        | QFileDevice::ExeOwner | QFileDevice::ReadOther
                                                        | QFileDevice::ExeOther));
        Renderer renderer(nullptr, options());
        QVERIFY(!kvel::isError(renderAndWait(renderer, sampleCard())));
        QCOMPARE(modeOf(rendersDir()), 0700);

        // A symbolic link in its place is refused during the call.
        const QString target = m_dir->filePath(QStringLiteral("target"));
        QVERIFY(QDir().mkpath(target));
        QVERIFY(QDir(rendersDir()).removeRecursively());
        // The renders folder is swapped for a symbolic link. The refusal must write nothing into
        // the target, and the link is removed afterward so cleanup finds no work folders.
        QVERIFY(QFile::link(target, rendersDir()));
        bool called = false;
        renderer.renderCard(sampleCard(), [&](Result<QByteArray> result) {
            called = true;
            QCOMPARE(errorMessage(result), QStringLiteral("Private image storage unavailable"));
        });
        QVERIFY(called);
        QVERIFY(QDir(target).isEmpty());
        QVERIFY(QFile::remove(rendersDir()));
    }

    // Only render-* directories aged 48 hours are removed, together with their content. The
    // one-hour folder, the differently named folder, the plain render-file and the render-link
    // link all stay, and so does the folder the link points to.
    void staleWorkFolders()
    {
        QVERIFY(QDir().mkpath(rendersDir()));
        const QDir dir(rendersDir());
        for (const char *name : {"render-old", "render-recent", "other-old", "linked-old"})
            QVERIFY(dir.mkpath(name));
        // The file inside render-old means the folder must be removed recursively.
        QVERIFY(QFile(dir.filePath("render-old/card.png")).open(QIODevice::WriteOnly));
        QFile file(dir.filePath("render-file"));
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.close();
        QVERIFY(QFile::link(dir.filePath("linked-old"), dir.filePath("render-link")));
        setAgeHours(dir.filePath("render-old"), 48);
        setAgeHours(dir.filePath("render-recent"), 1);
        setAgeHours(dir.filePath("other-old"), 48);
        setAgeHours(dir.filePath("linked-old"), 48);
        setAgeHours(dir.filePath("render-file"), 48);
        setAgeHours(dir.filePath("render-link"), 48);

        Renderer renderer(nullptr, options());
        QVERIFY(!kvel::isError(renderAndWait(renderer, sampleCard())));
        QVERIFY(!dir.exists("render-old"));
        for (const char *name : {"render-recent", "other-old", "linked-old", "render-file"})
            QVERIFY2(dir.exists(name), name);
        QVERIFY(QFileInfo(dir.filePath("render-link")).isSymLink());
        // Removes the kept render-* entries so that cleanup's check passes.
        for (const char *name : {"render-recent", "render-file", "render-link"})
            QVERIFY(QDir(rendersDir()).remove(name) || QDir(dir.filePath(name)).removeRecursively());
    }

    // A program that ended inside the limit keeps its image when this thread sees the end
    // only after the limit, as a collector starved of CPU on a busy machine does.
    void endSeenAfterTheLimit()
    {
        // The script writes its pid last, ending with a newline, so a pid without a newline means
        // the script may still be running.
        const QString pidFile = m_dir->filePath(QStringLiteral("pid"));
        const QByteArray body = "printf '\\211PNG\\r\\n\\032\\n' > \"$2\"\necho $$ > '" + QFile::encodeName(pidFile) + "'";
        Renderer renderer(nullptr, options(script(QStringLiteral("quick.sh"), body), 300));
        std::optional<Result<QByteArray>> outcome;
        QElapsedTimer blocked;
        blocked.start();
        renderer.renderCard(sampleCard(), [&](Result<QByteArray> result) { outcome = std::move(result); });
        // No events run until the program has ended (gone, or a zombie) and the limit has passed.
        const auto ended = [&] {
            QFile file(pidFile);
            const QByteArray pid = file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
            if (!pid.endsWith('\n'))
                return false;
            QFile stat(QStringLiteral("/proc/%1/stat").arg(pid.trimmed().toInt()));
            // A missing /proc entry, or state Z, means the process has ended even though no event
            // has run yet.
            return !stat.open(QIODevice::ReadOnly) || stat.readAll().contains(") Z ");
        };
        // msleep blocks this thread without running events until the script has ended and 1000 ms
        // have passed, well beyond the 300 ms limit. waitMs bounds the loop.
        while ((!ended() || blocked.elapsed() < 1000) && blocked.elapsed() < waitMs)
            QThread::msleep(10);
        QVERIFY(ended());
        QVERIFY(QTest::qWaitFor([&] { return outcome.has_value(); }, waitMs));
        QVERIFY2(!kvel::isError(*outcome), qPrintable(errorMessage(*outcome)));
        QVERIFY(std::get<QByteArray>(*outcome).startsWith(pngSignature));
    }

    // A second call while busy is refused inside the call with code render-busy, and the first
    // render still completes normally.
    void oneRenderAtATime()
    {
        Renderer renderer(nullptr, options());
        std::optional<Result<QByteArray>> first;
        renderer.renderCard(sampleCard(), [&](Result<QByteArray> result) { first = std::move(result); });
        QVERIFY(renderer.busy());
        std::optional<Result<QByteArray>> second;
        renderer.renderCard(sampleCard(), [&](Result<QByteArray> result) { second = std::move(result); });
        QVERIFY(second.has_value());
        QCOMPARE(kvel::errorOf(*second), (Error{"render-busy", "A notification image is already being generated"}));
        QVERIFY(QTest::qWaitFor([&] { return first.has_value(); }, waitMs));
        QVERIFY2(!kvel::isError(*first), qPrintable(errorMessage(*first)));
    }

    // Inside the completion the renderer already reports idle, so a new render can start from
    // there and finish.
    void nextRenderFromTheCompletion()
    {
        Renderer renderer(nullptr, options());
        std::optional<Result<QByteArray>> second;
        renderer.renderCard(sampleCard(), [&](Result<QByteArray> first) {
            QVERIFY(!kvel::isError(first));
            QVERIFY(!renderer.busy());
            renderer.renderCard(sampleCard(), [&](Result<QByteArray> result) { second = std::move(result); });
        });
        QVERIFY(QTest::qWaitFor([&] { return second.has_value(); }, waitMs));
        QVERIFY2(!kvel::isError(*second), qPrintable(errorMessage(*second)));
    }

    // Waiting for the started file makes cancel stop a running process rather than one that never
    // started, and the completion then reports a failure.
    void cancel()
    {
        const QString startedFile = m_dir->filePath(QStringLiteral("started"));
        Renderer renderer(nullptr, options(script(QStringLiteral("sleep.sh"),
                                                  "echo > '" + QFile::encodeName(startedFile) + "'\nexec sleep 60")));
        renderer.cancel();  // nothing pending: nothing happens
        QVERIFY(!renderer.busy());

        std::optional<Result<QByteArray>> outcome;
        renderer.renderCard(sampleCard(), [&](Result<QByteArray> result) { outcome = std::move(result); });
        QVERIFY(QTest::qWaitFor([&] { return QFileInfo::exists(startedFile); }, waitMs));
        renderer.cancel();
        QVERIFY(QTest::qWaitFor([&] { return outcome.has_value(); }, waitMs));
        QCOMPARE(errorMessage(*outcome), QStringLiteral("Notification image could not be generated"));
    }

    // Destroying the renderer mid-render never calls the callback, even after 50 ms of events, and
    // stops the script.
    void destroyedWhileRendering()
    {
        const QString pidFile = m_dir->filePath(QStringLiteral("pid"));
        const QString program =
            script(QStringLiteral("sleep.sh"), "echo $$ > '" + QFile::encodeName(pidFile) + "'\nexec sleep 60");
        bool called = false;
        {
            Renderer renderer(nullptr, options(program));
            renderer.renderCard(sampleCard(), [&](Result<QByteArray>) { called = true; });
            QVERIFY(QTest::qWaitFor([&] { return QFileInfo(pidFile).size() > 0; }, waitMs));
        }
        QVERIFY(!called);
        QFile file(pidFile);
        QVERIFY(file.open(QIODevice::ReadOnly));
        const pid_t pid = file.readAll().trimmed().toInt();
        QVERIFY(pid > 0);
        QVERIFY(::kill(pid, 0) != 0);  // killed and reaped
        QTest::qWait(50);
        QVERIFY(!called);
    }
};

QTEST_GUILESS_MAIN(TestRenderer)
#include "tst_renderer.moc"
