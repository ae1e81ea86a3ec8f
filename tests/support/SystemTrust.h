#pragma once

#include <QString>
#include <QStringList>
#include <QTemporaryDir>

namespace kvel::test {

// Lets a program trust a test CA as a system CA, with nothing of the program changed:
// it runs in a private mount namespace whose system certificate folder holds only
// that CA. Needs the rights to make a mount namespace (root, as in CI).
class SystemTrust {
public:
    // Prepares the folder for the CA in caFile (PEM); false when that fails.
    bool prepare(const QString &caFile);
    // The command prefix (see startCommand) that runs a program with that trust.
    QStringList commandPrefix() const;
    // Why prepare failed.
    QString log() const { return m_log; }

private:
    QTemporaryDir m_dir;
    QString m_log;
};

} // namespace kvel::test
