#pragma once

#include <cstdio>

// Whether a figure stays within its goal (at most limit); a missed goal says which
// figure missed and by how much, so a run that falls short cannot pass unnoticed.
// A benchmark with a missed goal exits 1.
inline bool withinGoal(const char *figure, double value, double limit)
{
    if (value <= limit)
        return true;
    std::fprintf(stderr, "missed goal: %s is %.3f, at most %.3f allowed\n", figure, value, limit);
    return false;
}

// Whether a figure reaches its goal (at least floor), told the same way.
inline bool reachesGoal(const char *figure, double value, double floor)
{
    if (value >= floor)
        return true;
    std::fprintf(stderr, "missed goal: %s is %.3f, at least %.3f needed\n", figure, value, floor);
    return false;
}
