/*
 * Manages one XDG autostart desktop entry for a collector. The constructor fixes the data
 * directory, program path and folder. valueName and filePath derive the entry's file name from the
 * data directory, command builds the Exec value with quoteExecArgument, and set writes or deletes
 * the file at that path. The getters depend only on the three fields, so objects built from the
 * same arguments address the same file.
 */
#include "platform/LoginStart.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QSaveFile>
#include <QStandardPaths>

namespace kvel {

namespace {

// Kept from the registry-based registration: the settings window shows the same
// messages everywhere, and the limit keeps the command a fixed, short line.
constexpr qsizetype maxCommandLength = 260;

Error startupError(const char *message)
{
    return Error{QStringLiteral("startup"), QString::fromLatin1(message)};
}

} // namespace

LoginStart::LoginStart(QString dataDirectory, QString programPath, QString folder)
    : m_dataDirectory(std::move(dataDirectory))
    , m_programPath(std::move(programPath))
    , m_folder(std::move(folder))
{
    // When the config location is unknown too, the folder stays empty and set then fails with the
    // open error.
    if (m_folder.isEmpty()) {
        const QString config = QStandardPaths::writableLocation(QStandardPaths::GenericConfigLocation);
        if (!config.isEmpty())
            m_folder = config + QStringLiteral("/autostart");
    }
}

QString LoginStart::valueName() const
{
    // The hex digest has 64 digits, and left(16) keeps the first 16. They are ASCII, so fromLatin1
    // passes them unchanged.
    const QByteArray digest =
        QCryptographicHash::hash(m_dataDirectory.toUtf8(), QCryptographicHash::Sha256).toHex();
    return QStringLiteral("KvelInkrowNative-") + QString::fromLatin1(digest.left(16));
}

QString LoginStart::filePath() const
{
    return m_folder + QLatin1Char('/') + valueName() + QStringLiteral(".desktop");
}

QString LoginStart::command() const
{
    return quoteExecArgument(m_programPath) + QStringLiteral(" --data-dir ")
         + quoteExecArgument(m_dataDirectory);
}

Result<QJsonObject> LoginStart::set(bool enable) const
{
    // Only enabling creates the folder. Disabling in a missing folder reaches the absent-entry
    // case and succeeds.
    if (m_folder.isEmpty() || (enable && !QDir().mkpath(m_folder)))
        return startupError("Cannot open current-user login registration");
    const QString exec = command();
    if (exec.size() > maxCommandLength)
        return startupError("Installed path is too long for Windows login registration");

    const Error updateFailed = startupError("Cannot update current-user login registration");
    const QString path = filePath();
    if (!enable) {
        QFile entry(path);
        // QFile::exists follows links, so a dangling link reports absent. The isSymLink test still
        // lets remove delete the link itself.
        if (!entry.exists() && !QFileInfo(path).isSymLink())
            return QJsonObject{};
        return entry.remove() ? Result<QJsonObject>(QJsonObject{}) : updateFailed;
    }

    const QByteArray text = QByteArrayLiteral("[Desktop Entry]\n"
                                              "Type=Application\n"
                                              "Name=Kvel Inkrow Native\n"
                                              "Comment=Printer fleet monitoring collector\n"
                                              "Exec=")
                          + exec.toUtf8()
                          + QByteArrayLiteral("\n"
                                              "Terminal=false\n"
                                              "NoDisplay=true\n"
                                              "X-GNOME-Autostart-enabled=true\n");
    // QSaveFile writes beside the target and renames over path on commit, so a failed write leaves
    // any previous entry in place.
    QSaveFile file(path);
    // Owner-only, like every file the collector keeps outside its databases; the
    // session that reads the entry runs as the same user.
    if (!file.open(QIODevice::WriteOnly)
        || !file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner)
        || file.write(text) != text.size() || !file.commit())
        return updateFailed;
    return QJsonObject{};
}

QString quoteExecArgument(const QString &argument)
{
    // For example, a"b%c becomes "a\"b%%c" here: the quote gets a backslash and the percent is
    // doubled.
    QString quoted(QLatin1Char('"'));
    for (const QChar c : argument) {
        if (c == QLatin1Char('"') || c == QLatin1Char('`') || c == QLatin1Char('$')
            || c == QLatin1Char('\\'))
            quoted += QLatin1Char('\\');
        if (c == QLatin1Char('%'))
            quoted += QLatin1Char('%');  // not a field code
        quoted += c;
    }
    quoted += QLatin1Char('"');

    // The Exec value is also a string value, whose escapes are undone first.
    QString value;
    value.reserve(quoted.size());
    // This pass doubles every backslash, including those the first pass added, so "a\"b%%c" is
    // stored as "a\\"b%%c". Newlines, tabs and returns become escapes, which keeps the value on
    // one line.
    for (const QChar c : quoted) {
        switch (c.unicode()) {
        case '\\': value += QStringLiteral("\\\\"); break;
        case '\n': value += QStringLiteral("\\n"); break;
        case '\t': value += QStringLiteral("\\t"); break;
        case '\r': value += QStringLiteral("\\r"); break;
        default: value += c;
        }
    }
    return value;
}

} // namespace kvel
