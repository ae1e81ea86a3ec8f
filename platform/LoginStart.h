#pragma once

#include "base/Result.h"

#include <QJsonObject>
#include <QString>

namespace kvel {

// Login start of one collector: an XDG autostart entry that runs the program with
// its data directory when the user's desktop session starts.
class LoginStart {
public:
    // An empty folder means the user's autostart folder ($XDG_CONFIG_HOME/autostart,
    // else ~/.config/autostart).
    LoginStart(QString dataDirectory, QString programPath, QString folder = {});

    // "KvelInkrowNative-" and 16 hexadecimal digits of the SHA-256 of the data
    // directory, so collectors of different directories keep separate entries.
    QString valueName() const;
    QString filePath() const;
    // The Exec= value: the quoted program, " --data-dir ", the quoted directory.
    QString command() const;

    // Writes the entry atomically, or removes it (an absent entry counts as removed).
    // Errors: "startup" with the messages of the login registration.
    Result<QJsonObject> set(bool enable) const;

private:
    QString m_dataDirectory;
    QString m_programPath;
    QString m_folder;
};

// One argument of a desktop entry's Exec key: double-quoted with quotes, backticks, dollars and
// backslashes escaped, % doubled, then escaped once more as a desktop entry string value.
QString quoteExecArgument(const QString &argument);

} // namespace kvel
