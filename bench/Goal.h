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
