#pragma once

#include "base/Result.h"

#include <QString>
#include <QUrl>

namespace kvel {

// A cloud server address: https (plain http only for localhost, 127.0.0.1 or ::1 and
// only when allowLoopbackHttp), a host, no user information, query, fragment or path
// other than "/". The result carries no path and no default port. Otherwise
// "invalid-server-url".
Result<QUrl> validateServerUrl(const QString &text, bool allowLoopbackHttp);

} // namespace kvel
