#pragma once

// Targets of a benchmark program: the console output as usual, then, after all runs, one line
// per target with the figure it is about, the target and the ratio of the two, all from the
// same run of the program.

#include <benchmark/benchmark.h>

#include <cstdio>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace velk::bench {

// Console output that keeps the counters of every run by its name.
class TargetReporter : public benchmark::ConsoleReporter {
public:
    TargetReporter() : ConsoleReporter(OO_Tabular) {}

    void ReportRuns(const std::vector<Run>& runs) override {
        ConsoleReporter::ReportRuns(runs);
        for (const Run& run : runs)
            if (!run.error_occurred && run.run_type == Run::RT_Iteration)
                figures_[run.benchmark_name()] = run.counters;
    }

    // A counter of a run (rates already per second), or empty when the run did not take place.
    std::optional<double> Figure(const std::string& run, const std::string& counter) const {
        const auto r = figures_.find(run);
        if (r == figures_.end())
            return std::nullopt;
        const auto c = r->second.find(counter);
        if (c == r->second.end())
            return std::nullopt;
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
        if (!a || !b || *b == 0)
            return std::nullopt;
        return *a / *b;
    }
    static std::optional<double> Millions(std::optional<double> v) {
        if (!v)
            return std::nullopt;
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
