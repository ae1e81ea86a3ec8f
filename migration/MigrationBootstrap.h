#pragma once

#include "core/SecureBytes.h"

#include <unistd.h>

namespace kvel {

// Reads the one-time channel key that the migration helper writes to the collector's
// standard input: 44 characters of canonical Base64 of 32 bytes and a line feed,
// within timeoutMs, polling every 10 ms and never reading past the 45th byte. The
// input must be a pipe. Throws Error.
SecureBytes readMigrationBootstrap(int fd = STDIN_FILENO, int timeoutMs = 5000);

} // namespace kvel
