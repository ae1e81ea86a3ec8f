#pragma once

#include <QList>
#include <QString>
#include <QStringList>

namespace kvel::test {

// A network namespace of the test's own, with a veth pair whose first end carries
// the given addresses: private addresses live only inside it and nothing on the
// host side routes to them. Removed, with whatever still runs inside it, when the
// object goes.
class NetworkNamespace {
public:
    NetworkNamespace();
    ~NetworkNamespace();
    NetworkNamespace(const NetworkNamespace &) = delete;
    NetworkNamespace &operator=(const NetworkNamespace &) = delete;

    // Makes the namespace with addresses such as "10.213.7.1/29"; an empty text on
    // success, else why it could not be made (not root, no namespace support).
    QString create(const QStringList &addresses);
    // Kills by process id whatever still runs inside, then deletes the namespace.
    void remove();
    QString name() const { return m_name; }
    // The prefix that runs a command inside (see startCommand).
    QStringList commandPrefix() const;
    // Ids of the processes running inside.
    QList<qint64> processIds() const;
    // The names `ip netns list` shows.
    static QStringList existing();

private:
    QString m_name;
    bool m_created = false;
};

} // namespace kvel::test
