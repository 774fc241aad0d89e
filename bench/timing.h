// Clocks, deadlines and order statistics for the benchmark. Every wait in the
// benchmark is bounded by a Deadline, so that a silent agent costs a figure,
// never a hang.
#pragma once

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <vector>

using BenchClock = std::chrono::steady_clock;

inline double SecondsBetween(BenchClock::time_point from, BenchClock::time_point to)
{
    return std::chrono::duration<double>(to - from).count();
}

class Deadline
{
public:
    explicit Deadline(double seconds)
        : end(BenchClock::now() + std::chrono::duration_cast<BenchClock::duration>(
                                      std::chrono::duration<double>(seconds)))
    {
    }

    bool Expired() const { return BenchClock::now() >= end; }

    // What is left, for poll(): at least 1 ms while not expired, 0 after.
    int RemainingMs() const
    {
        const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(end - BenchClock::now());
        return Expired() ? 0 : int(std::max<long long>(1, left.count()));
    }

private:
    BenchClock::time_point end;
};

// The sample at quantile q (0..1) by the nearest-rank rule; 0 for no samples.
inline double Quantile(std::vector<double> samples, double q)
{
    if (samples.empty())
        return 0;
    std::sort(samples.begin(), samples.end());
    std::size_t rank = std::size_t(q * double(samples.size()) + 0.999999);
    rank = std::clamp<std::size_t>(rank, 1, samples.size());
    return samples[rank - 1];
}
