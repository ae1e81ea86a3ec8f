/*
 * Supplies the uniform random source used when none is injected.
 */
#include "cloud/RandomSource.h"

#include <QRandomGenerator>

#include <cmath>

namespace kvel {

RandomSource randomSourceOrDefault(RandomSource source)
{
    if (source)
        return source;
    // The top 53 bits scaled by 2^-53 give exact doubles in [0, 1); all ones yields (2^53−1)/2^53.
    return [] { return std::ldexp(double(QRandomGenerator::global()->generate64() >> 11), -53); };
}

} // namespace kvel
