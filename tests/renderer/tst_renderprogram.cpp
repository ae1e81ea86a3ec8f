/*
 * Runs the external renderer at KVEL_EMAIL_RENDER_PATH as a child process with an input JSON path
 * and an output PNG path, then checks its exit codes and its output. The codes checked are 2 for
 * wrong arguments, 3 for input that cannot be read, 4 for input that is not a JSON object, 5 for
 * bad content and 6 for an output it refuses to write. A refused run must leave whatever stood at
 * the output path unchanged. Layout tests load the PNG and compare ink inside the text rectangles
 * with the expected colours, sizes and positions; run, writeInput and render share one temporary
 * folder, which init clears.
 */
#include "tests/support/TestSupport.h"

#include <QColor>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QImage>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRect>
#include <QScopeGuard>
#include <QtTest>

#include <algorithm>

#include <sys/stat.h>
#include <sys/sysmacros.h>

using kvel::test::TempDataDir;

namespace {

// Geometry and colours of the card, as a reader of the e-mail sees them.
const QColor backgroundColour(0xeef3fa);
// Colours for the accent band, the title, the severity, the body lines and the footer.
const QColor accentColour(0x2862bd);
const QColor titleColour(0x173457);
const QColor severityColour(0x975318);
const QColor lineColour(0x25394e);
const QColor footerColour(0x61768d);
// Title and severity rectangles lie at fixed positions, 52 pixels in from the left and 896 pixels
// wide.
const QRect titleRect(52, 48, 896, 48);
const QRect severityRect(52, 98, 896, 38);

// The footer always sits 58 pixels above the bottom edge and is 22 pixels tall.
QRect footerRect(int height)
{
    return QRect(52, height - 58, 896, 22);
}

int rowHeight(int height, int lines)
{
    // The lines share the height left after 220 pixels: with 7 lines and height 686, each row gets
    // (686 - 220) / 7 = 66.
    return (height - 220) / lines;
}

QRect lineRect(int height, int lines, int index)
{
    const int row = rowHeight(height, lines);
    // Rows start at y 154 and each text rectangle is 6 pixels shorter than its row: with 7 lines,
    // row 1 covers y 220 to 279.
    return QRect(52, 154 + index * row, 896, row - 6);
}

// Builds a card whose lines repeat lineText lineCount times.
QJsonObject card(int lineCount, const QString &lineText = QStringLiteral("Toner low: 12% remaining"))
{
    QJsonArray lines;
    for (int i = 0; i < lineCount; ++i)
        lines.append(lineText);
    return {{"title", QStringLiteral("Inkrow \u00b7 Printer notification")},
            {"severity", QStringLiteral("Attention required")},
            {"lines", lines}};
}

QByteArray compact(const QJsonObject &object)
{
    // Compact JSON keeps the byte counts exact for the size-limit rows.
    return QJsonDocument(object).toJson(QJsonDocument::Compact);
}

// Distance from white, the card's fill: 0 where nothing is drawn.
int inkOf(QRgb pixel)
{
    // 765 is three times 255, so pure white gives 0 and black gives 765.
    return 765 - qRed(pixel) - qGreen(pixel) - qBlue(pixel);
}

// The pixel with the most ink inside rect, and the bounds of every inked pixel.
struct Ink {
    // Starts at white, so the first inked pixel always replaces it.
    QRgb darkest = qRgb(255, 255, 255);
    QRect bounds;
};

Ink inkIn(const QImage &image, const QRect &rect)
{
    Ink ink;
    for (int y = rect.top(); y <= rect.bottom(); ++y) {
        for (int x = rect.left(); x <= rect.right(); ++x) {
            const QRgb pixel = image.pixel(x, y);
            if (inkOf(pixel) == 0)
                continue;
            // Uniting with a null rectangle yields just the new pixel, so bounds grows from the
            // first inked pixel.
            ink.bounds |= QRect(x, y, 1, 1);
            if (inkOf(pixel) > inkOf(ink.darkest))
                ink.darkest = pixel;
        }
    }
    return ink;
}

bool near(QRgb pixel, const QColor &expected, int tolerance)
{
    // Each channel may differ by at most tolerance, which allows for anti-aliasing.
    return std::abs(qRed(pixel) - expected.red()) <= tolerance
        && std::abs(qGreen(pixel) - expected.green()) <= tolerance
        && std::abs(qBlue(pixel) - expected.blue()) <= tolerance;
}

QString describe(QRgb pixel)
{
    return QColor(pixel).name();
}

} // namespace

class TestRenderProgram : public QObject {
    Q_OBJECT

private:
    // Shared by every slot; init removes input and output before each run.
    TempDataDir m_dir;

    QString inputPath() const { return m_dir.filePath(QStringLiteral("input.json")); }
    QString outputPath() const { return m_dir.filePath(QStringLiteral("card.png")); }

    int run(const QStringList &arguments, const QProcessEnvironment &environment = {})
    {
        QProcess program;
        // Standard error goes straight to the test's output, so the renderer's messages show up
        // when a check fails.
        program.setProcessChannelMode(QProcess::ForwardedErrorChannel);
        // An empty environment means the child inherits the test's own.
        if (!environment.isEmpty())
            program.setProcessEnvironment(environment);
        program.start(QStringLiteral(KVEL_EMAIL_RENDER_PATH), arguments);
        // A timeout or a crash returns -1, which differs from every real exit code.
        if (!program.waitForFinished(60000) || program.exitStatus() != QProcess::NormalExit)
            return -1;
        return program.exitCode();
    }

    void writeInput(const QByteArray &bytes)
    {
        QFile file(inputPath());
        QVERIFY(file.open(QIODevice::WriteOnly | QIODevice::Truncate));
        QCOMPARE(file.write(bytes), bytes.size());
    }

    // Renders bytes and loads the image; a null image when the program failed.
    QImage render(const QByteArray &bytes)
    {
        // Removes the old output first so that a failed run cannot load a stale image.
        QFile::remove(outputPath());
        writeInput(bytes);
        if (run({inputPath(), outputPath()}) != 0)
            return {};
        return QImage(outputPath());
    }

private slots:
    void init()
    {
        QVERIFY(m_dir.isValid());
        QFile::remove(inputPath());
        QFile::remove(outputPath());
    }

    void exitCodes_data()
    {
        QTest::addColumn<QByteArray>("input");
        QTest::addColumn<int>("exitCode");

        // 65 lines is one over the 64 accepted.
        QJsonObject tooMany = card(65);
        QJsonObject numberLine = card(3);
        QJsonArray lines = numberLine.value("lines").toArray();
        // The second line becomes the number 7, which is refused even though the title may be a
        // number.
        lines.replace(1, 7);
        numberLine.insert("lines", lines);
        // 512 characters is the largest length accepted for the title, the severity and each line;
        // 513 is refused.
        const QString text512(512, QLatin1Char('x'));
        const QString text513(513, QLatin1Char('x'));
        QJsonObject title512 = card(2);
        title512.insert("title", text512);
        QJsonObject title513 = card(2);
        title513.insert("title", text513);
        QJsonObject severity513 = card(2);
        severity513.insert("severity", text513);
        QJsonObject numericTitle = card(2);
        numericTitle.insert("title", 42);
        // Other keys are ignored, so padding gives inputs of an exact size.
        const auto padded = [](qsizetype size) {
            QJsonObject object = card(1);
            object.insert("padding", QString());
            // The size with empty padding; each 'p' then adds exactly one byte, so the result is
            // exactly size bytes long.
            const qsizetype bare = compact(object).size();
            object.insert("padding", QString(size - bare, QLatin1Char('p')));
            return compact(object);
        };

        QTest::addRow("one line") << compact(card(1)) << 0;
        QTest::addRow("64 lines") << compact(card(64)) << 0;
        QTest::addRow("title of 512 characters") << compact(title512) << 0;
        QTest::addRow("numeric title") << compact(numericTitle) << 0;
        QTest::addRow("line of 512 characters") << compact(card(3, text512)) << 0;
        QTest::addRow("input of 131072 bytes") << padded(131072) << 0;
        // A single byte over 131072 is refused with code 3, before parsing starts.
        QTest::addRow("input of 131073 bytes") << padded(131073) << 3;
        QTest::addRow("JSON array") << QByteArray("[1,2]") << 4;
        QTest::addRow("not JSON") << QByteArray("{\"lines\":") << 4;
        QTest::addRow("empty file") << QByteArray() << 4;
        QTest::addRow("65 lines") << compact(tooMany) << 5;
        QTest::addRow("empty lines") << compact({{"title", "t"}, {"lines", QJsonArray()}}) << 5;
        QTest::addRow("no lines") << compact({{"title", "t"}}) << 5;
        QTest::addRow("lines not an array") << compact({{"lines", "one"}}) << 5;
        QTest::addRow("number among the lines") << compact(numberLine) << 5;
        QTest::addRow("line of 513 characters") << compact(card(3, text513)) << 5;
        QTest::addRow("title of 513 characters") << compact(title513) << 5;
        QTest::addRow("severity of 513 characters") << compact(severity513) << 5;
    }

    void exitCodes()
    {
        QFETCH(QByteArray, input);
        QFETCH(int, exitCode);
        // A failed render leaves an earlier file at the output path as it was.
        QFile previous(outputPath());
        QVERIFY(previous.open(QIODevice::WriteOnly));
        previous.write("earlier");
        previous.close();

        writeInput(input);
        QCOMPARE(run({inputPath(), outputPath()}), exitCode);
        QFile output(outputPath());
        QVERIFY(output.open(QIODevice::ReadOnly));
        if (exitCode != 0) {
            QCOMPARE(output.readAll(), QByteArray("earlier"));
            return;
        }
        QVERIFY(output.readAll().startsWith("\x89PNG\r\n\x1a\n"));
        // Qt's permission bits under 0x7777 must be owner read and write only, that is mode 0600.
        QCOMPARE(int(output.permissions() & 0x7777),
                 int(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser
                     | QFileDevice::WriteUser));
    }

    void argumentsAndPaths()
    {
        writeInput(compact(card(1)));
        QCOMPARE(run({inputPath()}), 2);
        QCOMPARE(run({inputPath(), outputPath(), outputPath()}), 2);
        // Each wrong argument count gives 2 and writes nothing.
        QCOMPARE(run({}), 2);
        QVERIFY(!QFile::exists(outputPath()));

        QCOMPARE(run({m_dir.filePath("missing.json"), outputPath()}), 3);
        const QString link = m_dir.filePath(QStringLiteral("link.json"));
        QFile::remove(link);
        QVERIFY(QFile::link(inputPath(), link));
        // Input reached through a symbolic link is refused like a missing file.
        QCOMPARE(run({link, outputPath()}), 3);
        QVERIFY(!QFile::exists(outputPath()));

        // A missing output folder gives 6.
        QCOMPARE(run({inputPath(), m_dir.filePath(QStringLiteral("missing/card.png"))}), 6);

        // The program draws offscreen whatever platform its caller asks for.
        QProcessEnvironment environment = QProcessEnvironment::systemEnvironment();
        // xcb with no display variables would fail to open a window, so exit code 0 shows the
        // program picks its own offscreen platform.
        environment.insert("QT_QPA_PLATFORM", "xcb");
        environment.remove("DISPLAY");
        environment.remove("WAYLAND_DISPLAY");
        QCOMPARE(run({inputPath(), outputPath()}, environment), 0);
    }

    void refusesWhatItCannotSafelyUse_data()
    {
        QTest::addColumn<QString>("plant");  // what stands at the input or output path
        QTest::addColumn<int>("exitCode");

        QTest::addRow("FIFO as input") << "fifo input" << 3;
        QTest::addRow("device as input") << "device input" << 3;
        QTest::addRow("folder as input") << "folder input" << 3;
        QTest::addRow("link to a file as output") << "link output" << 6;
        QTest::addRow("dangling link as output") << "dangling output" << 6;
        QTest::addRow("FIFO as output") << "fifo output" << 6;
        QTest::addRow("device as output") << "device output" << 6;
        QTest::addRow("folder as output") << "folder output" << 6;
    }

    void refusesWhatItCannotSafelyUse()
    {
        QFETCH(QString, plant);
        QFETCH(int, exitCode);
        writeInput(compact(card(1)));
        QString input = inputPath();
        QString output = outputPath();
        const QString target = m_dir.filePath(QStringLiteral("target"));
        QFile::remove(target);
        if (plant == "fifo input") {
            input = m_dir.filePath(QStringLiteral("fifo"));
            QFile::remove(input);
            QCOMPARE(::mkfifo(QFile::encodeName(input).constData(), 0600), 0);
        } else if (plant == "device input") {
            input = QStringLiteral("/dev/null");
        } else if (plant == "folder input") {
            input = m_dir.path();
        } else if (plant == "fifo output") {
            QCOMPARE(::mkfifo(QFile::encodeName(output).constData(), 0600), 0);
        } else if (plant == "device output") {
            // A node of its own for /dev/null: the real one must never be at stake.
            if (::mknod(QFile::encodeName(output).constData(), S_IFCHR | 0666, makedev(1, 3)) != 0)
                QSKIP("making a device node needs root");
        } else if (plant == "folder output") {
            QVERIFY(QDir().mkdir(output));
        } else {
            if (plant == "link output") {
                QFile kept(target);
                QVERIFY(kept.open(QIODevice::WriteOnly));
                kept.write("kept");
                kept.close();
                // The target is made 0644 so that the check below can see the mode was not
                // altered.
                QVERIFY(kept.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadGroup
                                            | QFileDevice::ReadOther));
            }
            // For the link rows a link to target goes at the output path; in the dangling row
            // target does not exist.
            QVERIFY(QFile::link(target, output));
        }

        // What was planted is recorded with lstat so its type and device number can be compared
        // after the run.
        struct stat planted {};
        ::lstat(QFile::encodeName(output).constData(), &planted);
        // Clears the plant, whether it is a file, a link or a folder, so the next row starts from
        // a clean shared folder.
        const auto removePlanted = qScopeGuard([&] {
            if (!QFile::remove(output))
                QDir().rmdir(output);
        });
        QCOMPARE(run({input, output}), exitCode);
        // When the input is refused, the output path is never created.
        if (exitCode == 3) {
            QVERIFY(!QFile::exists(output));
            return;
        }
        // Whatever stood at the output path is still there, as it was.
        struct stat after {};
        QCOMPARE(::lstat(QFile::encodeName(output).constData(), &after), 0);
        QCOMPARE(after.st_mode, planted.st_mode);
        // Same file type and same device number, so a device node has not been swapped for a
        // regular file.
        QCOMPARE(after.st_rdev, planted.st_rdev);
        if (!S_ISLNK(planted.st_mode))
            return;
        // The link stays a link, and whatever it points at is as it was.
        QVERIFY(QFileInfo(output).isSymLink());
        QCOMPARE(QFileInfo(output).symLinkTarget(), target);
        if (plant == "dangling output") {
            QVERIFY(!QFile::exists(target));
            return;
        }
        QFile kept(target);
        QVERIFY(kept.open(QIODevice::ReadOnly));
        QCOMPARE(kept.readAll(), QByteArray("kept"));
        // The link's target keeps its contents and its 0644 mode.
        QCOMPARE(int(kept.permissions() & 0x7777),
                 int(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ReadUser | QFileDevice::WriteUser
                     | QFileDevice::ReadGroup | QFileDevice::ReadOther));
    }

    void imageFormat()
    {
        writeInput(compact(card(7)));
        QCOMPARE(run({inputPath(), outputPath()}), 0);
        QFile file(outputPath());
        QVERIFY(file.open(QIODevice::ReadOnly));
        const QByteArray png = file.readAll();
        // IHDR: width, height, 8 bits per channel, colour type 2 (RGB without alpha).
        QCOMPARE(png.mid(12, 4), QByteArray("IHDR"));
        QCOMPARE(qFromBigEndian<quint32>(png.constData() + 16), 1000u);
        QCOMPARE(qFromBigEndian<quint32>(png.constData() + 20), 686u);
        QCOMPARE(int(png.at(24)), 8);
        QCOMPARE(int(png.at(25)), 2);
    }

    void layout_data()
    {
        QTest::addColumn<int>("lines");
        QTest::addColumn<int>("height");
        QTest::addColumn<int>("capHeight");  // of the line font: 19 pixels, else 16

        // Height 686 for 7 lines gives rows of 66 pixels; 32 lines at 2386 gives 67; 64 lines at
        // 2400 gives 34, where the smaller font's cap height is 11.
        QTest::addRow("1 line") << 1 << 640 << 14;
        QTest::addRow("7 lines") << 7 << 686 << 14;
        QTest::addRow("32 lines") << 32 << 2386 << 14;
        QTest::addRow("64 lines") << 64 << 2400 << 11;
    }

    void layout()
    {
        QFETCH(int, lines);
        QFETCH(int, height);
        QFETCH(int, capHeight);
        // Capital H has no ascender or descender beyond its cap, so the height of the ink is the
        // font's cap height.
        const QImage image = render(compact(card(lines, QStringLiteral("HHHH HHHH"))));
        QVERIFY(!image.isNull());
        QCOMPARE(image.size(), QSize(1000, height));

        // Outside the card: the background, also where the corners are rounded off.
        QVERIFY(near(image.pixel(5, 5), backgroundColour, 0));
        QVERIFY(near(image.pixel(995, height - 5), backgroundColour, 0));
        // These points lie outside the rounded bottom corners, so they must show the background.
        QVERIFY(near(image.pixel(21, height - 22), backgroundColour, 0));
        QVERIFY(near(image.pixel(978, height - 22), backgroundColour, 0));
        QVERIFY(near(image.pixel(500, 23), accentColour, 0));
        QVERIFY(near(image.pixel(21, 22), accentColour, 0));  // square corners

        // Ink in each text rectangle, darkest close to its colour.
        const auto expectText = [&](const QRect &rect, const QColor &colour, const char *what) {
            const Ink ink = inkIn(image, rect);
            QVERIFY2(!ink.bounds.isEmpty(), what);
            QVERIFY2(near(ink.darkest, colour, 40), qPrintable(QStringLiteral("%1: %2 for %3").arg(
                                                        what, describe(ink.darkest), colour.name())));
        };
        expectText(titleRect, titleColour, "title");
        expectText(severityRect, severityColour, "severity");
        expectText(footerRect(height), footerColour, "footer");
        for (int i = 0; i < lines; ++i) {
            const Ink ink = inkIn(image, lineRect(height, lines, i));
            QVERIFY(!ink.bounds.isEmpty());
            QVERIFY2(near(ink.darkest, lineColour, 40), qPrintable(describe(ink.darkest)));
            // Capital letters show the font size; the row centres them.
            QVERIFY2(std::abs(ink.bounds.height() - capHeight) <= 1, qPrintable(QString::number(ink.bounds.height())));
            const QRect row = lineRect(height, lines, i);
            QVERIFY(std::abs(ink.bounds.center().y() - row.center().y()) <= 2);
        }

        // Nothing drawn on the card outside the text rectangles.
        QList<QRect> textRects{titleRect, severityRect, footerRect(height)};
        for (int i = 0; i < lines; ++i)
            textRects.append(lineRect(height, lines, i));
        // The card's inside, (38, 38) to (961, height - 39), must be pure white except in the text
        // rectangles.
        const QRect inside(38, 38, 924, height - 76);
        for (int y = inside.top(); y <= inside.bottom(); ++y) {
            for (int x = inside.left(); x <= inside.right(); ++x) {
                const QPoint point(x, y);
                if (std::any_of(textRects.begin(), textRects.end(),
                                [&](const QRect &rect) { return rect.contains(point); }))
                    continue;
                if (image.pixel(point) != qRgb(255, 255, 255))
                    QFAIL(qPrintable(QStringLiteral("ink at %1,%2").arg(x).arg(y)));
            }
        }
    }

    void longTextStaysInItsRectangle()
    {
        // Across the card's width (inside its rounded corners): the title is cut at its rectangle, and each of 64 rows
        // of 34 pixels holds one text line, elided to 866 pixels.
        const QString wide(512, QLatin1Char('W'));
        QJsonObject object = card(64, wide);
        object.insert("title", wide);
        const QImage image = render(compact(object));
        QVERIFY(!image.isNull());
        // Measured across the card's full inside width and 58 rows, so ink spilling out of
        // titleRect would be caught.
        const Ink title = inkIn(image, QRect(38, 38, 924, 58));
        QVERIFY2(title.bounds.right() <= titleRect.right(), qPrintable(QString::number(title.bounds.right())));
        // The title reaches to within 40 pixels of its right edge, so it is cut at the rectangle
        // rather than stopping short.
        QVERIFY(title.bounds.right() > titleRect.right() - 40);
        for (int i = 0; i < 64; ++i) {
            // With 64 lines at height 2400, rows are 34 pixels tall.
            const QRect row = lineRect(2400, 64, i);
            const Ink line = inkIn(image, QRect(38, row.top(), 924, row.height()));
            QVERIFY(line.bounds.left() >= 52);
            QVERIFY2(line.bounds.right() <= 52 + 866, qPrintable(QString::number(line.bounds.right())));
            // Each line stays between x 52 and 918, and reaches past 752, so it is elided close to
            // the 866-pixel limit.
            QVERIFY(line.bounds.right() > 52 + 700);
        }
    }
};

QTEST_GUILESS_MAIN(TestRenderProgram)
#include "tst_renderprogram.moc"
