#pragma once

#include "base/Result.h"

#include <QByteArray>

namespace kvel {

// Draws one notification card {"title", "severity", "lines"} as a 1000 pixel wide PNG.
// Errors (code "render"): "Invalid card", "Notification font unavailable",
// "Notification image exceeds limit". Needs the GUI application object.
Result<QByteArray> renderCard(const Json &card);

} // namespace kvel
