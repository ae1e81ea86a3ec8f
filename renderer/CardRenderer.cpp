/*
 * Renders a notification card from JSON to PNG bytes. renderCard validates the object, registers
 * the bundled font once per process, paints the card through drawCard and drawLines, and encodes
 * the image, refusing any result above the size limit. The title, severity and up to 64 lines are
 * drawn in fixed colours on a card 1000 pixels wide whose height follows the line count.
 */
#include "renderer/CardRenderer.h"

#include <QBuffer>
#include <QColor>
#include <QFont>
#include <QFontDatabase>
#include <QFontMetrics>
#include <QImage>
#include <QJsonArray>
#include <QPainter>
#include <QTextOption>

#include <algorithm>

// Q_INIT_RESOURCE declares a global function, so it must be called outside the namespace.
static bool addCardFont()
{
    Q_INIT_RESOURCE(card_font);
    // addApplicationFont returns -1 when the resource font cannot be loaded.
    return QFontDatabase::addApplicationFont(QStringLiteral(":/email/NotoSans-Regular.ttf")) >= 0;
}

namespace kvel {

namespace {

constexpr int cardWidth = 1000;
constexpr qsizetype maxLines = 64;
constexpr qsizetype maxTextLength = 512;
constexpr qsizetype maxPngBytes = 2 * 1024 * 1024;
constexpr int textLeft = 52;
constexpr int textWidth = 896;

Error renderError(const char *message)
{
    return Error{QStringLiteral("render"), QString::fromLatin1(message)};
}

bool cardFontAvailable()
{
    // Static initialisation runs once, also when several threads arrive together.
    static const bool available = addCardFont();
    return available;
}

QFont cardFont(int pixelSize, QFont::Weight weight = QFont::Normal)
{
    QFont font(QStringLiteral("Noto Sans"));
    // Always the compiled-in face: a system bold face of the same family would make
    // the card depend on the machine's fonts, so the title is emboldened from it.
    font.setStyleName(QStringLiteral("Regular"));
    font.setPixelSize(pixelSize);
    font.setWeight(weight);
    return font;
}

// Title and severity of any other type are drawn as empty text.
QString optionalText(const QJsonValue &value)
{
    return value.isString() ? value.toString() : QString();
}

bool isValidCard(const QJsonObject &card)
{
    const QJsonValue lines = card.value(QLatin1String("lines"));
    // Rejecting an empty array also keeps drawLines from dividing by zero.
    if (!lines.isArray() || lines.toArray().isEmpty() || lines.toArray().size() > maxLines)
        return false;
    if (optionalText(card.value(QLatin1String("title"))).size() > maxTextLength
        || optionalText(card.value(QLatin1String("severity"))).size() > maxTextLength)
        return false;
    const QJsonArray array = lines.toArray();
    return std::all_of(array.begin(), array.end(), [](const QJsonValue &line) {
        return line.isString() && line.toString().size() <= maxTextLength;
    });
}

void drawLines(QPainter &painter, const QJsonArray &lines, int height)
{
    // The rows share the height left after the header and footer. 640 pixels and 3 lines give (640
    // - 220) / 3 = 140 per row with the 19-pixel font, while 64 lines at the 2400 cap give 34 and
    // the 16-pixel font.
    const int rowHeight = (height - 220) / int(lines.size());
    const QFont font = cardFont(rowHeight < 45 ? 16 : 19);
    const QFontMetrics metrics(font);
    // A line may wrap onto as many text lines as its row holds; beyond that it is elided.
    const int textLines = std::max(1, (rowHeight - 8) / metrics.lineSpacing());
    painter.setFont(font);
    painter.setPen(QColor(0x25394e));
    for (int i = 0; i < lines.size(); ++i) {
        // The elision width is the width of all the row's text lines less 30 pixels, so wrapping
        // fills the row before an ellipsis appears.
        const QString text =
            metrics.elidedText(lines.at(i).toString(), Qt::ElideRight, textLines * textWidth - 30);
        painter.drawText(QRect(textLeft, 154 + i * rowHeight, textWidth, rowHeight - 6),
                         Qt::AlignLeft | Qt::AlignVCenter | Qt::TextWordWrap, text);
    }
}

QImage drawCard(const QJsonObject &card)
{
    const QJsonArray lines = card.value(QLatin1String("lines")).toArray();
    // 68 pixels per line plus 210, clamped: 3 lines give 414, raised to 640, and 40 lines give
    // 2930, cut to 2400.
    const int height = int(std::clamp<qsizetype>(68 * lines.size() + 210, 640, 2400));
    QImage image(cardWidth, height, QImage::Format_RGB32);
    image.fill(QColor(0xeef3fa));

    QPainter painter(&image);
    painter.setRenderHint(QPainter::Antialiasing);
    painter.setPen(Qt::NoPen);
    painter.setBrush(Qt::white);
    // The white card leaves a 20-pixel margin on every side, and the 8-pixel bar marks its top
    // edge.
    painter.drawRoundedRect(QRectF(20, 20, 960, height - 40), 18, 18, Qt::AbsoluteSize);
    painter.fillRect(QRect(20, 20, 960, 8), QColor(0x2862bd));

    painter.setFont(cardFont(28, QFont::Bold));
    painter.setPen(QColor(0x173457));
    painter.drawText(QRect(textLeft, 48, textWidth, 48), Qt::AlignLeft | Qt::AlignVCenter,
                     optionalText(card.value(QLatin1String("title"))));

    painter.setFont(cardFont(20));
    painter.setPen(QColor(0x975318));
    painter.drawText(QRectF(textLeft, 98, textWidth, 38), optionalText(card.value(QLatin1String("severity"))),
                     QTextOption());

    drawLines(painter, lines, height);

    painter.setFont(cardFont(14));
    painter.setPen(QColor(0x61768d));
    painter.drawText(QRectF(textLeft, height - 58, textWidth, 22),
                     QStringLiteral("Inkrow Collector \u00b7 Observed printer status"), QTextOption());
    painter.end();
    return image;
}

} // namespace

Result<QByteArray> renderCard(const Json &card)
{
    if (!isValidCard(card))
        return renderError("Invalid card");
    if (!cardFontAvailable())
        return renderError("Notification font unavailable");

    QByteArray png;
    QBuffer buffer(&png);
    // One error covers a buffer or encoder failure as well as a PNG larger than 2 MiB.
    if (!buffer.open(QIODevice::WriteOnly) || !drawCard(card).save(&buffer, "PNG")
        || png.size() > maxPngBytes)
        return renderError("Notification image exceeds limit");
    return png;
}

} // namespace kvel
