#pragma once

#include <cstdio>

// Every goal a benchmark prints goes through these: the line states the goal, the
// figure and the verdict, so a run that falls short cannot pass unnoticed, and the
// goal's text and the figure it is checked against cannot drift apart. They return
// whether the goal was met. A benchmark exits 1 when a goal was missed and 2 when it
// measured nothing valid (it cannot run, or its sample was broken).

// A goal stated in words ("never a failure"), met or not.
inline bool meetsGoal(const char *goal, bool met)
{
    std::printf("  goal %s: %s\n", goal, met ? "met" : "MISSED");
    std::fflush(stdout);
    return met;
}

// A figure that may be at most limit.
inline bool withinGoal(const char *figure, double value, double limit)
{
    const bool met = value <= limit;
    std::printf("  goal %s <= %.3g: %.3f, %s\n", figure, limit, value, met ? "met" : "MISSED");
    std::fflush(stdout);
    return met;
}

// A figure that must reach at least floor.
inline bool reachesGoal(const char *figure, double value, double floor)
{
    const bool met = value >= floor;
    std::printf("  goal %s >= %.3g: %.3f, %s\n", figure, floor, value, met ? "met" : "MISSED");
    std::fflush(stdout);
    return met;
}

// The verdict of a run that measured validly, and its exit code.
inline int goalExitCode(bool allMet)
{
    std::printf("%s\n", allMet ? "goals met" : "GOALS MISSED");
    return allMet ? 0 : 1;
}
