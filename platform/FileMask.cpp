/*
 * Narrows the process umask to owner-only and keeps the mask it replaced, so later code can create
 * files under the user's own mask.
 */
#include "platform/FileMask.h"

#include <sys/stat.h>

#include <atomic>

namespace kvel {
namespace {

// -1 until the mask was first narrowed.
std::atomic<int> keptMask{-1};

} // namespace

void restrictFileMask()
{
    const int previous = int(::umask(077));
    int unset = -1;
    // Only the first call stores its previous mask; later calls, which would see 077, leave the
    // kept value alone.
    keptMask.compare_exchange_strong(unset, previous);
}

std::optional<mode_t> userFileMask()
{
    const int kept = keptMask.load();
    if (kept < 0)
        return std::nullopt;
    return mode_t(kept);
}

} // namespace kvel
