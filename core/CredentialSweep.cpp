/*
 * Walks the repository's pending credential references: a reference no printer names any more has
 * its secret removed, and each handled reference then loses its pending mark, while a failed
 * removal keeps the mark for the next start. A repository failure unwrapped here is reported as
 * one "storage" error.
 */
#include "core/CredentialSweep.h"

#include "core/CredentialStore.h"
#include "core/Repository.h"

namespace kvel {

Result<QJsonObject> sweepCredentials(Repository &repository, CredentialStore &credentials)
{
    return resultOf(Error{QStringLiteral("storage"), QStringLiteral("Local storage operation failed")}, [&] {
        int secrets = 0;
        for (const QString &reference : unwrap(repository.pendingCredentials())) {
            if (!unwrap(repository.credentialReferenced(reference))) {
                if (isError(credentials.remove(reference)))
                    continue;  // tried again at the next start
                ++secrets;
            }
            unwrap(repository.clearCredentialPending(reference));
        }
        return QJsonObject{{QStringLiteral("secrets"), secrets},
                           {QStringLiteral("files"), credentials.sweepLeftovers()}};
    });
}

} // namespace kvel
