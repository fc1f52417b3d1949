#pragma once

// Targets of a benchmark program: the console output as usual, then, after all runs, one line
// per target with the figure it is about, the target and the ratio of the two, all from the
// same run of the program.

#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdint>
#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velk::bench {

// What came out of a benchmark that moves packets against what went in. A mismatch ends the run
// with an error and makes the program fail (ExitStatus), so a lost packet cannot pass unseen.
inline std::atomic<int>& OutputFaults() {
    static std::atomic<int> faults{0};
    return faults;
}

// True when `got` equals `expected`; otherwise the run is marked failed with what differs.
inline bool Expect(benchmark::State& state, const char* what, std::uint64_t got, std::uint64_t expected) {
    if (got == expected) return true;
    char text[256];
    std::snprintf(text, sizeof text, "OUTPUT DIFFERS FROM INPUT: %s %llu, expected %llu", what,
                  static_cast<unsigned long long>(got), static_cast<unsigned long long>(expected));
    std::fprintf(stderr, "%s\n", text);
    OutputFaults().fetch_add(1);
    state.SkipWithError(text);
    return false;
}

// Order-free fingerprint of 16-byte packets (address, tot, toa): the sum of a mix of each, so a
// sorted output and its unsorted input give the same value.
constexpr std::uint64_t PacketMix(std::uint32_t address, std::uint32_t tot, std::uint64_t toa) noexcept {
    std::uint64_t x = toa * 0x9E3779B97F4A7C15ull ^ (std::uint64_t{address} << 32 | tot);
    x ^= x >> 29;
    x *= 0xBF58476D1CE4E5B9ull;
    return x ^ (x >> 32);
}
// The sample of packets a fingerprint covers: chosen by content, one address in eight.
constexpr bool InSample(std::uint32_t address) noexcept { return (address & 7) == 0; }

// Exit status of the program: non-zero when any benchmark's output differed from its input.
inline int ExitStatus() {
    const int faults = OutputFaults().load();
    if (faults != 0) std::fprintf(stderr, "%d benchmark run(s) lost or changed packets\n", faults);
    return faults != 0 ? 1 : 0;
}

// Console output that keeps the counters of every run by its name.
class TargetReporter : public benchmark::ConsoleReporter {
public:
    TargetReporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
            if (!run.error_occurred && run.run_type == Run::RT_Iteration) figures_[run.benchmark_name()] = run.counters;
    }

    // A counter of a run (rates already per second), or empty when the run did not take place.
    std::optional<double> Figure(const std::string& run, const std::string& counter) const {
        const auto r = figures_.find(run);
        if (r == figures_.end()) return std::nullopt;
        const auto c = r->second.find(counter);
        if (c == r->second.end()) return std::nullopt;
        return c->second.value;
    }

private:
    std::map<std::string, benchmark::UserCounters> figures_;
};

// Prints the targets' lines in the order they are added.
class Targets {
public:
    Targets() { std::printf("\n=== targets (figures of the runs above) ===\n"); }

    // A figure that must reach at least `goal` (`unit` names both, "" for a plain ratio).
    void AtLeast(const std::string& what, std::optional<double> figure, double goal, const char* unit = "") {
        Line(what, figure, goal, unit, true);
    }
    // A figure that must stay at or below `goal`.
    void AtMost(const std::string& what, std::optional<double> figure, double goal, const char* unit = "") {
        Line(what, figure, goal, unit, false);
    }
    // A figure shown for scale, without a target.
    void ForScale(const std::string& what, std::optional<double> figure, const char* unit = "") {
        if (!figure) {
            std::printf("  %-62s %12s\n", what.c_str(), "not run");
            return;
        }
        std::printf("  %-62s %12.3f %-10s (for scale)\n", what.c_str(), *figure, unit);
    }

    static std::optional<double> Ratio(std::optional<double> a, std::optional<double> b) {
        if (!a || !b || *b == 0) return std::nullopt;
        return *a / *b;
    }
    static std::optional<double> Millions(std::optional<double> v) {
        if (!v) return std::nullopt;
        return *v / 1e6;
    }

    ~Targets() { std::printf("  %d of %d targets met\n", met_, count_); }

private:
    void Line(const std::string& what, std::optional<double> figure, double goal, const char* unit, bool at_least) {
        ++count_;
        if (!figure) {
            std::printf("  %-62s %12s   target %s %.3f %s\n", what.c_str(), "not run", at_least ? ">=" : "<=", goal,
                        unit);
            return;
        }
        const bool met = at_least ? *figure >= goal : *figure <= goal;
        met_ += met ? 1 : 0;
        std::printf("  %-62s %12.3f %-10s target %s %-8.3g ratio %6.3f  %s\n", what.c_str(), *figure, unit,
                    at_least ? ">=" : "<=", goal, *figure / goal, met ? "met" : "MISSED");
    }

    int count_ = 0;
    int met_ = 0;
};

}  // namespace velk::bench
