#pragma once

#include <QString>

namespace kvel {

// Accepts a legacy database only when it is exactly what the migration knows: its
// schema version, the listed tables and nothing but indexes besides, single-row cloud
// tables, an installation identity, at most 1000 printers with valid records. Reads
// on a connection of its own and never writes. Throws Error at the first rule broken.
void validateLegacySchema(const QString &path, bool cloud);

} // namespace kvel
