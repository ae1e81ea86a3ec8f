#pragma once

#include <algorithm>
#include <cstdio>
#include <vector>

// The middle of repeated measurements (the upper one of an even count).
inline double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

// Prints the minimum, median and maximum of repeated measurements.
inline void printSpread(const char *what, std::vector<double> values, const char *unit)
{
    std::sort(values.begin(), values.end());
    std::printf("  %s: min %.3f, median %.3f, max %.3f%s\n", what, values.front(), values[values.size() / 2],
                values.back(), unit);
}
