#pragma once

#include "base/Result.h"
#include "email/Delivery.h"
#include "email/model/Settings.h"

#include <QByteArray>
#include <QString>

namespace kvel::email {

// The whole Internet message of one delivery, CRLF line ends, ready for DATA: a
// multipart/alternative with the card as plain text, and a multipart/related holding
// the HTML part and the PNG card (Content-ID <notification-image>). Fails with
// "render" for an image that is not a PNG of at most 2 MiB and "configuration" for a
// sender, recipient or Message-ID that could change the message's header.
Result<QByteArray> composeMessage(const Delivery &delivery, const Settings &settings, const QByteArray &image);

// Standard Base64 in lines of 76 characters, each followed by CRLF.
QByteArray base64Lines(const QByteArray &data);

// RFC 2047 "B" encoded words of at most 36 UTF-8 bytes each, never splitting a
// character, folded with CRLF and a space.
QByteArray encodeWords(const QString &text);

} // namespace kvel::email
