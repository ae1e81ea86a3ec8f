/*
 * Provides the Linux desktop shell: login start through LoginStart with the data directory and
 * this executable's path, clock and resume signals from a ClockWatcher, and a tray icon whose menu
 * and clicks raise the shell's open, refresh and quit signals. The tray is created only after
 * start, and only when it is enabled, the application is a QApplication and a tray host exists;
 * notificationsEnabled retries it and hideTray removes it. Notifications are shown only as tray
 * balloons, so notification support is reported exactly when a tray exists.
 */
#include "service/DesktopShell.h"

#include "platform/LoginStart.h"

#include <QApplication>
#include <QIcon>
#include <QMenu>
#include <QStyle>
#include <QSystemTrayIcon>

namespace kvel {

namespace {

// Tray balloons keep the field sizes of the original tray notifications.
constexpr qsizetype maxBalloonTitle = 63;
// Example: a 300-character message shows its first 255 characters, and a 40-character title shows
// unchanged.
constexpr qsizetype maxBalloonText = 255;

class LinuxShell final : public DesktopShell {
public:
    LinuxShell(QString dataDirectory, bool trayEnabled, ShellOptions options)
        : m_dataDirectory(std::move(dataDirectory))
        , m_trayEnabled(trayEnabled)
        , m_options(std::move(options))
    {
    }

    // Removes the icon from the tray host before the menu and icon objects are destroyed.
    ~LinuxShell() override { hideTray(); }

    QJsonObject capabilities() const override
    {
        const bool tray = m_tray != nullptr;
        return {{QStringLiteral("startupSupported"), true},
                {QStringLiteral("notificationsSupported"), tray},
                {QStringLiteral("trayAvailable"), tray}};
    }

    Result<QJsonObject> setStartAtLogin(bool enable) override
    {
        // Builds a fresh LoginStart on each call and returns its result unchanged.
        return LoginStart(m_dataDirectory, QCoreApplication::applicationFilePath(),
                          m_options.autostartFolder)
            .set(enable);
    }

    void showNotification(const QString &title, const QString &message) override
    {
        // Without a tray the notification is dropped without an error.
        if (m_tray)
            m_tray->showMessage(title.left(maxBalloonTitle), message.left(maxBalloonText),
                                QSystemTrayIcon::Warning);
    }

    void start() override
    {
        // The guard matters because the clock sources are moved into the ClockWatcher, which is
        // parented to this shell and lives as long as it does.
        if (m_started)
            return;
        m_started = true;
        // Stand-ins for the power and clock messages of a desktop window. The session's
        // end (the quit signals) is caught by the collector's entry point, from before
        // anything is opened.
        auto *clock = new ClockWatcher(std::move(m_options.clock), this);
        connect(clock, &ClockWatcher::clockChanged, this, &DesktopShell::clockChanged);
        connect(clock, &ClockWatcher::resumed, this, &DesktopShell::resumed);
        addTrayIcon();
    }

    int run(QCoreApplication &application) override { return application.exec(); }

    // The tray is reset before the menu it points to, so the icon never refers to a deleted menu.
    void hideTray() override
    {
        if (!m_tray)
            return;
        m_tray->hide();
        m_tray.reset();
        m_menu.reset();
    }

    // A tray host that was missing at start may have appeared since.
    void notificationsEnabled() override { addTrayIcon(); }

private:
    void addTrayIcon()
    {
        // Returns early when the tray is disabled, start has not run, a tray already exists, the
        // application has no widgets or no tray host is available.
        if (!m_trayEnabled || !m_started || m_tray
            || !qobject_cast<QApplication *>(QCoreApplication::instance())
            || !QSystemTrayIcon::isSystemTrayAvailable())
            return;

        // The shell keeps ownership of the menu; the tray is only given a pointer to it.
        m_menu = std::make_unique<QMenu>();
        connect(m_menu->addAction(QStringLiteral("Open Inkrow")), &QAction::triggered, this,
                &DesktopShell::openRequested);
        connect(m_menu->addAction(QStringLiteral("Refresh printers")), &QAction::triggered, this,
                &DesktopShell::refreshRequested);
        connect(m_menu->addAction(QStringLiteral("Quit Inkrow")), &QAction::triggered, this,
                &DesktopShell::quitRequested);

        const QIcon fallback = QApplication::style()->standardIcon(QStyle::SP_ComputerIcon);
        // Uses the theme's "printer" icon, falling back to the style's computer icon.
        m_tray = std::make_unique<QSystemTrayIcon>(QIcon::fromTheme(QStringLiteral("printer"), fallback));
        m_tray->setToolTip(QStringLiteral("Kvel Inkrow"));
        m_tray->setContextMenu(m_menu.get());
        connect(m_tray.get(), &QSystemTrayIcon::activated, this,
                [this](QSystemTrayIcon::ActivationReason reason) {
                    // Single and double clicks open the settings; a context click shows the menu
                    // instead.
                    if (reason == QSystemTrayIcon::Trigger || reason == QSystemTrayIcon::DoubleClick)
                        emit openRequested();
                });
        m_tray->show();
    }

    const QString m_dataDirectory;
    const bool m_trayEnabled;
    ShellOptions m_options;
    bool m_started = false;
    std::unique_ptr<QMenu> m_menu;
    std::unique_ptr<QSystemTrayIcon> m_tray;
};

} // namespace

std::unique_ptr<DesktopShell> makeDesktopShell(const QString &dataDirectory, bool trayEnabled,
                                               ShellOptions options)
{
    return std::make_unique<LinuxShell>(dataDirectory, trayEnabled, std::move(options));
}

} // namespace kvel
