#pragma once

#include "ipc/IpcServer.h"

#include <QJsonObject>
#include <QString>

#include <functional>

namespace kvel {

class AutomaticPrinterSetup;
class CloudStore;
class CredentialStore;
class Discovery;
class Lifecycle;
class Monitor;
class RegistrationManager;
class Repository;
namespace email {
class Service;
}

// What the collector's local method handlers work on: members of the collector
// service, which outlives every call that reaches a handler.
struct LocalMethodContext {
    Repository &repository;
    CloudStore &cloudStore;
    CredentialStore &credentials;
    IpcServer &server;
    RegistrationManager &registration;
    AutomaticPrinterSetup &printerSetup;
    Monitor &monitor;
    Discovery &discovery;
    email::Service &email;
    // Null until the desktop lifecycle is attached.
    Lifecycle *const &lifecycle;
};

// The service's two ways of registering a handler: asynchronous ("method") and
// synchronous, whose returned object is the reply ("simple"). Both answer a thrown
// Error with that error.
struct LocalMethodRegistry {
    using Simple = std::function<QJsonObject(const QJsonObject &params)>;
    std::function<void(const QString &name, IpcServer::Handler handler)> method;
    std::function<void(const QString &name, Simple handler)> simple;
};

// "printers.list" ... "printers.refresh", in the order of the method table.
void bindPrinterMethods(const LocalMethodRegistry &registry, const LocalMethodContext &context);
// "settings.get" and "settings.save".
void bindSettingsMethods(const LocalMethodRegistry &registry, const LocalMethodContext &context);
// "discovery.start", "discovery.state" and "discovery.cancel".
void bindDiscoveryMethods(const LocalMethodRegistry &registry, const LocalMethodContext &context);

} // namespace kvel
