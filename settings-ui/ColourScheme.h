#pragma once

#include <QDBusVariant>
#include <QObject>

namespace kvel {

enum class ColourScheme { Light, Dark };

// The desktop's colour scheme, as this Qt release cannot report it: the
// environment variable KVEL_COLOR_SCHEME ("dark" or "light") when set, else the
// desktop portal's "color-scheme" setting when a portal answers, else the
// lightness of the palette the application started with. Anything unknown is light.
class ColourSchemeSource : public QObject {
    Q_OBJECT

public:
    static ColourSchemeSource &instance();
    ColourScheme scheme();
    // Reads the sources again; emits changed() when the scheme differs.
    void refresh();

Q_SIGNALS:
    void changed();

private Q_SLOTS:
    void portalSettingChanged(const QString &group, const QString &key, const QDBusVariant &value);

private:
    ColourSchemeSource();
    ColourScheme evaluate();

    bool m_known = false;
    bool m_paletteDark = false;
    int m_portal = -1; // -1 no portal, else the portal's value
    ColourScheme m_scheme = ColourScheme::Light;
};

} // namespace kvel
