#pragma once

#include "core/Result.h"

#include <QJsonObject>
#include <QString>

#include <memory>

namespace kvel {

class CredentialStore;

// The legacy migration engine, one per run of the migration mode. From a successful
// preparation until it is destroyed it holds the native data directory and a write
// lock on each legacy database, so the legacy files end every run unchanged.
class Upgrade {
public:
    // Imported secrets go into credentials, which must outlive the engine.
    explicit Upgrade(CredentialStore &credentials);
    ~Upgrade();
    Upgrade(const Upgrade &) = delete;
    Upgrade &operator=(const Upgrade &) = delete;

    struct Impl;

private:
    std::unique_ptr<Impl> d;
};

} // namespace kvel
