#pragma once

#include <sys/resource.h>
#include <ctime>

// User and system CPU seconds used so far by this process (RUSAGE_SELF) or by the
// child processes it has waited for (RUSAGE_CHILDREN).
inline double cpuSecondsOf(int who)
{
    rusage usage{};
    ::getrusage(who, &usage);
    return double(usage.ru_utime.tv_sec + usage.ru_stime.tv_sec)
         + double(usage.ru_utime.tv_usec + usage.ru_stime.tv_usec) / 1e6;
}

// User and system CPU seconds this process has used so far.
inline double processCpuSeconds()
{
    return cpuSecondsOf(RUSAGE_SELF);
}

// The same with the helper programs it ran and waited for: the whole cost of work
// that hands pieces to short-lived child processes.
inline double processTreeCpuSeconds()
{
    return cpuSecondsOf(RUSAGE_SELF) + cpuSecondsOf(RUSAGE_CHILDREN);
}

// CPU milliseconds this thread has used so far: the cost of work done in the thread,
// without the waits (a disk's sync, a preemption) that bend its wall time.
inline double threadCpuMs()
{
    timespec now{};
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &now);
    return double(now.tv_sec) * 1e3 + double(now.tv_nsec) / 1e6;
}
