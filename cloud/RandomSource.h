#pragma once

#include <functional>

namespace kvel {

// A uniform value in [0, 1); injected so that tests can pin the random moments of
// the schedule, the back-off jitter and new upload queues.
using RandomSource = std::function<double()>;

// The given source, or, when it is empty, 53 random bits of the global generator.
RandomSource randomSourceOrDefault(RandomSource source);

} // namespace kvel
