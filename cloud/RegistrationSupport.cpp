#include "cloud/RegistrationManager.h"

#include "cloud/RegistrationManagerImpl.h"

namespace kvel {

// The collector has no printer support object yet: the registration hands it no
// origin, resets nothing and reports support preparation as unavailable.

void RegistrationManager::updatePrinterSupport()
{
    d->updatePrinterSupport();
}

void RegistrationManager::Impl::resetPrinterSupport()
{
}

void RegistrationManager::Impl::updatePrinterSupport()
{
}

void RegistrationManager::preparePrinterSupport(const QJsonObject &, Done done)
{
    d->exclusive(std::move(done),
                 [](const Done &complete) { complete(QJsonObject{{QStringLiteral("available"), false}}); });
}

} // namespace kvel
