/*
 * Sets up and tears down a network namespace for one test by running the ip tool. create adds the
 * namespace under a random name, then runs each further step inside it with ip -n: bring loopback
 * up, add a veth pair, put the addresses on its first end, and bring both ends up. Any failing
 * step removes the namespace again. remove, also run by the destructor, kills the processes that
 * ip netns pids reports and deletes the namespace; m_created stops remove and processIds from
 * acting on a namespace that was never made.
 */
#include "tests/support/NetworkNamespace.h"

#include <QProcess>
#include <QRandomGenerator>

#include <csignal>

namespace kvel::test {
namespace {

const QString interfaceName = QStringLiteral("kvel0");

// Runs `ip` with the arguments; output gets its standard output, or its error text
// when it failed.
bool runIp(const QStringList &arguments, QString *output = nullptr)
{
    QProcess ip;
    ip.start(QStringLiteral("ip"), arguments);
    // The ip call gets ten seconds at most; a crash, a timeout or a non-zero exit all count as
    // failure.
    const bool ok = ip.waitForFinished(10000) && ip.exitStatus() == QProcess::NormalExit && ip.exitCode() == 0;
    if (output != nullptr)
        *output = QString::fromUtf8(ok ? ip.readAllStandardOutput() : ip.readAllStandardError()).trimmed();
    return ok;
}

} // namespace

// The name ends in a random 32-bit value written as eight zero-padded hex digits, so two objects
// are unlikely to share a name.
NetworkNamespace::NetworkNamespace()
    : m_name(QStringLiteral("kvel-test-%1").arg(QRandomGenerator::global()->generate(), 8, 16, QLatin1Char('0')))
{
}

NetworkNamespace::~NetworkNamespace()
{
    remove();
}

QString NetworkNamespace::create(const QStringList &addresses)
{
    QString error;
    if (!runIp({QStringLiteral("netns"), QStringLiteral("add"), m_name}, &error))
        return QStringLiteral("ip netns add failed: ") + error;
    // This is set before the steps run, so that remove, called when a step fails, deletes the
    // half-made namespace.
    m_created = true;
    const QString peer = interfaceName + QStringLiteral("p");
    QList<QStringList> steps{
        {QStringLiteral("link"), QStringLiteral("set"), QStringLiteral("lo"), QStringLiteral("up")},
        {QStringLiteral("link"), QStringLiteral("add"), interfaceName, QStringLiteral("type"), QStringLiteral("veth"),
         QStringLiteral("peer"), QStringLiteral("name"), peer}};
    for (const QString &address : addresses)
        steps.append({QStringLiteral("addr"), QStringLiteral("add"), address, QStringLiteral("dev"), interfaceName});
    steps.append({QStringLiteral("link"), QStringLiteral("set"), interfaceName, QStringLiteral("up")});
    steps.append({QStringLiteral("link"), QStringLiteral("set"), peer, QStringLiteral("up")});
    for (const QStringList &step : steps) {
        // Both veth ends are created inside the namespace, since the link add command also runs
        // with -n.
        if (!runIp(QStringList{QStringLiteral("-n"), m_name} << step, &error)) {
            remove();
            return QStringLiteral("ip %1 failed: %2").arg(step.join(QLatin1Char(' ')), error);
        }
    }
    return {};
}

void NetworkNamespace::remove()
{
    if (!m_created)
        return;
    for (const qint64 pid : processIds()) {
        // A pids line that does not parse becomes 0 and is skipped here.
        if (pid > 0)
            ::kill(pid_t(pid), SIGKILL);
    }
    runIp({QStringLiteral("netns"), QStringLiteral("delete"), m_name});
    m_created = false;
}

QStringList NetworkNamespace::commandPrefix() const
{
    return {QStringLiteral("ip"), QStringLiteral("netns"), QStringLiteral("exec"), m_name};
}

QList<qint64> NetworkNamespace::processIds() const
{
    QString output;
    QList<qint64> pids;
    if (!m_created || !runIp({QStringLiteral("netns"), QStringLiteral("pids"), m_name}, &output))
        return pids;
    for (const QString &line : output.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        pids.append(line.toLongLong());
    return pids;
}

QStringList NetworkNamespace::existing()
{
    QString output;
    QStringList names;
    if (!runIp({QStringLiteral("netns"), QStringLiteral("list")}, &output))
        return names;
    // Lines read "NAME" or "NAME (id: N)".
    for (const QString &line : output.split(QLatin1Char('\n'), Qt::SkipEmptyParts))
        names.append(line.section(QLatin1Char(' '), 0, 0));
    return names;
}

} // namespace kvel::test
