#pragma once

#include "service/LocalMethods.h"

#include <QPointer>

#include <functional>

namespace kvel {

class CloudStore;
class IpcServer;
class RegistrationManager;
class Repository;
class Sync;

// What the cloud method handlers work on. Setup operations complete later, so their
// completions check that the service (owner) still exists.
struct CloudMethodContext {
    QPointer<QObject> owner;
    Repository &repository;
    CloudStore &cloudStore;
    IpcServer &server;
    RegistrationManager &registration;
    Sync &sync;
    // The collector's support identity {"publicKey"} for "cloud.state".
    std::function<Result<QJsonObject>()> supportIdentity;
    // After a successful enrolment, recovery or resume: the access-changed reaction,
    // the sync timer and the cloud queue step.
    std::function<void()> registrationChanged;
};

// "cloud.state" ... "cloud.sync", in the order of the method table.
void bindCloudMethods(const LocalMethodRegistry &registry, const CloudMethodContext &context);

} // namespace kvel
