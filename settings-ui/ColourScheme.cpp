/*
 * Decides whether the settings window is dark or light, and signals changed when that changes. One
 * shared source reads the desktop portal's colour-scheme setting and the application palette on
 * the first scheme() call, then caches the result. evaluate ranks the KVEL_COLOR_SCHEME variable
 * first, then the portal, then the palette. A portal SettingChanged signal updates the cached
 * portal value and emits changed only when the result differs.
 */
#include "settings-ui/ColourScheme.h"

#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QGuiApplication>
#include <QPalette>

namespace kvel {
namespace {

const QString portalService = QStringLiteral("org.freedesktop.portal.Desktop");
const QString portalPath = QStringLiteral("/org/freedesktop/portal/desktop");
const QString portalInterface = QStringLiteral("org.freedesktop.portal.Settings");
const QString appearance = QStringLiteral("org.freedesktop.appearance");
const QString colorScheme = QStringLiteral("color-scheme");
// A portal that is slow to answer must not hold the window's first paint for long.
constexpr int portalTimeoutMs = 800;

// The portal wraps the value in one or two variants depending on its version.
int unwrapPortalValue(QVariant value)
{
    // Peels nested QDBusVariant layers until a plain value remains; anything that isn't an
    // unsigned number reads as 0, no preference.
    while (value.canConvert<QDBusVariant>() && value.userType() == qMetaTypeId<QDBusVariant>())
        value = value.value<QDBusVariant>().variant();
    bool ok = false;
    const uint number = value.toUInt(&ok);
    return ok ? int(number) : 0;
}

// 1 prefers dark, 2 prefers light, 0 no preference; -1 when no portal answered.
int readPortal()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (!bus.isConnected())
        return -1;
    QDBusMessage call = QDBusMessage::createMethodCall(portalService, portalPath, portalInterface, QStringLiteral("Read"));
    call << appearance << colorScheme;
    // Blocks for at most 800 ms; a timeout or error reply counts as no portal.
    const QDBusMessage answer = bus.call(call, QDBus::Block, portalTimeoutMs);
    if (answer.type() != QDBusMessage::ReplyMessage || answer.arguments().isEmpty())
        return -1;
    return unwrapPortalValue(answer.arguments().constFirst());
}

bool paletteIsDark()
{
    const QPalette palette = QGuiApplication::palette();
    // Light text on a darker window background counts as dark.
    return palette.color(QPalette::Window).lightness() < palette.color(QPalette::WindowText).lightness();
}

} // namespace

ColourSchemeSource &ColourSchemeSource::instance()
{
    static ColourSchemeSource source;
    return source;
}

ColourSchemeSource::ColourSchemeSource()
{
    QDBusConnection bus = QDBusConnection::sessionBus();
    if (bus.isConnected())
        bus.connect(portalService, portalPath, portalInterface, QStringLiteral("SettingChanged"), this,
                    SLOT(portalSettingChanged(QString, QString, QDBusVariant)));
}

ColourScheme ColourSchemeSource::scheme()
{
    if (!m_known) {
        // The palette is read once, before a themed window replaces it with its own.
        m_paletteDark = qobject_cast<QGuiApplication *>(QCoreApplication::instance()) != nullptr && paletteIsDark();
        m_portal = readPortal();
        m_scheme = evaluate();
        m_known = true;
    }
    return m_scheme;
}

void ColourSchemeSource::refresh()
{
    if (!m_known) {
        // Before the first read, refresh only reads and emits nothing.
        scheme();
        return;
    }
    const ColourScheme next = evaluate();
    if (next == m_scheme)
        return;
    m_scheme = next;
    Q_EMIT changed();
}

ColourScheme ColourSchemeSource::evaluate()
{
    const QByteArray forced = qgetenv("KVEL_COLOR_SCHEME").toLower();
    if (forced == "dark")
        return ColourScheme::Dark;
    if (forced == "light")
        return ColourScheme::Light;
    if (m_portal >= 0)
        return m_portal == 1 ? ColourScheme::Dark : ColourScheme::Light;
    return m_paletteDark ? ColourScheme::Dark : ColourScheme::Light;
}

void ColourSchemeSource::portalSettingChanged(const QString &group, const QString &key, const QDBusVariant &value)
{
    // Other portal settings are ignored.
    if (group != appearance || key != colorScheme)
        return;
    m_portal = unwrapPortalValue(value.variant());
    refresh();
}

} // namespace kvel
