// Child processes of the benchmark: starting a program in a directory with
// an exact environment, waiting for its end within a time limit, and reading
// its memory and CPU figures from /proc while it lives (or lies unreaped).
#pragma once

#include <string>
#include <vector>

#include <sys/types.h>

using StringList = std::vector<std::string>;

// The benchmark's own environment without the variable `dropName`, then `extra`.
StringList EnvironmentWith(const StringList &extra, const std::string &dropName = std::string());

// Starts `program` with `arguments` in `directory`; -1 when it cannot start.
pid_t SpawnIn(const std::string &directory, const std::string &program,
              const StringList &arguments, const StringList &environment);

// Reaps `pid` within `seconds`: its wait status, or -1 when it had to be
// killed (it is reaped then too).
int WaitOrKill(pid_t pid, double seconds);

// Waits within `seconds` until `pid` has ended but leaves it unreaped, so
// that /proc still shows what it used.
bool WaitForEndUnreaped(pid_t pid, double seconds);

// The bare way to run a script to its end: posix_spawn, then a blocking
// waitpid. Seconds from spawn to reaping, or -1 (a run over 10 s is killed).
double SpawnAndWait(const std::string &program, char *const environment[]);

struct MemoryFigures
{
    long peakKiB = -1; // VmHWM
    long residentKiB = -1; // VmRSS
};
MemoryFigures ReadMemory(pid_t pid);

// utime + stime of /proc/<pid>/stat (all threads), in seconds; -1 unreadable.
double ReadCpuSeconds(pid_t pid);
// The same, finer: the scheduler's run time of each thread, summed; -1 unreadable.
double ReadRunSeconds(pid_t pid);
