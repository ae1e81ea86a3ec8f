/*
 * Builds the runtime description. dl_iterate_phdr walks the loaded objects, appendModule gathers
 * their paths into a JSON array, and describeRuntime adds the platform, CPU architecture and Qt
 * version. runtimeInformation then adds the Qt, SQLite, OpenSSL and Net-SNMP versions reported at
 * run time, plus fixed protocol, storage and application version fields.
 */
#include "service/RuntimeInfo.h"

#include "platform/ExecutablePath.h"

#include <QJsonArray>
#include <QString>
#include <QSysInfo>

#include <net-snmp/net-snmp-config.h>
#include <net-snmp/net-snmp-includes.h>
#include <openssl/crypto.h>
#include <sqlite3.h>

#include <link.h>

#include <cstring>

namespace kvel {
namespace {

// Cap on listed modules; once reached the callback returns 1, which stops dl_iterate_phdr early.
constexpr int maxModules = 1024;
// strnlen never looks past this many bytes, so an unterminated or overlong name is skipped, not
// copied.
constexpr size_t maxPathLength = 32768;

// Called once per loaded object; data is the QJsonArray passed by describeRuntime.
int appendModule(dl_phdr_info *info, size_t, void *data)
{
    auto *modules = static_cast<QJsonArray *>(data);
    if (modules->size() >= maxModules)
        return 1;
    // The loader lists the program itself first, without a name.
    const char *name = info->dlpi_name;
    // Only an unnamed entry met while the list is still empty is taken as the program; if
    // executablePath is empty, nothing is added.
    if (modules->isEmpty() && (name == nullptr || name[0] == '\0')) {
        const QString program = executablePath();
        if (!program.isEmpty())
            modules->append(program);
        return 0;
    }
    // A path that cannot be read whole is skipped.
    if (name == nullptr || name[0] == '\0' || strnlen(name, maxPathLength) >= maxPathLength)
        return 0;
    modules->append(QString::fromLocal8Bit(name));
    return 0;
}

} // namespace

QJsonObject describeRuntime()
{
    QJsonArray modules;
    // The return value is ignored: the array holds whatever the callback gathered before stopping.
    dl_iterate_phdr(appendModule, &modules);
    return {{QStringLiteral("platform"), QSysInfo::prettyProductName()},
            {QStringLiteral("architecture"), QSysInfo::currentCpuArchitecture()},
            {QStringLiteral("qtVersion"), QString::fromLatin1(qVersion())},
            {QStringLiteral("modules"), modules}};
}

QJsonObject runtimeInformation()
{
    QJsonObject info = describeRuntime();
    info.insert(QStringLiteral("dependencies"),
                QJsonObject{{QStringLiteral("qt"), QString::fromLatin1(qVersion())},
                            {QStringLiteral("sqlite"), QString::fromLatin1(sqlite3_libversion())},
                            {QStringLiteral("openssl"),
                             QString::fromLatin1(OpenSSL_version(OPENSSL_VERSION_STRING))},
                            {QStringLiteral("net-snmp"), QString::fromLatin1(netsnmp_get_version())}});
    // Fixed values, unlike the dependency versions above, which come from the running libraries.
    info.insert(QStringLiteral("ipcVersion"), 1);
    info.insert(QStringLiteral("storageVersion"), 2);
    info.insert(QStringLiteral("appVersion"), QStringLiteral("0.1.0"));
    return info;
}

} // namespace kvel
