/*
 * Validates a user-typed cloud server address and strips it down to scheme, host and any
 * non-default port.
 */
#include "cloud/ServerUrl.h"

namespace kvel {

Result<QUrl> validateServerUrl(const QString &text, bool allowLoopbackHttp)
{
    QUrl url(text.trimmed(), QUrl::StrictMode);
    const QString scheme = url.scheme().toLower();
    const QString host = url.host(QUrl::FullyDecoded);
    const bool loopbackHttp = allowLoopbackHttp && scheme == QLatin1String("http")
        && (host == QLatin1String("localhost") || host == QLatin1String("127.0.0.1")
            || host == QLatin1String("::1"));
    const QString path = url.path(QUrl::FullyEncoded);
    if (!url.isValid() || host.isEmpty() || (scheme != QLatin1String("https") && !loopbackHttp)
        || !url.userInfo().isEmpty() || !url.query().isEmpty() || !url.fragment().isEmpty()
        || !(path.isEmpty() || path == QLatin1String("/")))
        return Error{QStringLiteral("invalid-server-url"),
                     QStringLiteral("Enter an HTTPS server URL without credentials, path or query")};
    url.setPath(QString());
    url.setQuery(QString());
    url.setFragment(QString());
    if (url.port() == (scheme == QLatin1String("https") ? 443 : 80))
        url.setPort(-1);
    return url;
}

} // namespace kvel
