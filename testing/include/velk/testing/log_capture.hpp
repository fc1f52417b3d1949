#pragma once

// Test support: collects the log lines of the process while it exists.

#include <atomic>
#include <cstddef>
#include <deque>
#include <mutex>
#include <string>
#include <utility>
#include <vector>

#include "velk/log.hpp"

namespace velk::testing {

class LogCapture {
public:
    explicit LogCapture(int verbosity = velk::log::kDebug) : id_("log-capture-" + std::to_string(NextId())) {
        velk::log::AddCallback(id_, &LogCapture::Fn, this, verbosity);
    }
    ~LogCapture() { velk::log::RemoveCallback(id_); }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    // Lines at exactly this verbosity that contain the text.
    std::size_t Count(int verbosity, const std::string& text) const { return Matching(verbosity, text).size(); }
    bool Has(int verbosity, const std::string& text) const { return Count(verbosity, text) > 0; }
    // Lines of any verbosity that contain the text.
    std::size_t CountAny(const std::string& text) const { return Matching(text).size(); }

    std::vector<std::string> Matching(int verbosity, const std::string& text) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& [v, line] : lines_)
            if (v == verbosity && line.find(text) != std::string::npos) out.push_back(line);
        return out;
    }
    std::vector<std::string> Matching(const std::string& text) const {
        std::lock_guard lock(mutex_);
        std::vector<std::string> out;
        for (const auto& [v, line] : lines_)
            if (line.find(text) != std::string::npos) out.push_back(line);
        return out;
    }

    std::vector<std::pair<int, std::string>> Lines() const {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }

private:
    static int NextId() {
        static std::atomic<int> counter{0};
        return counter++;
    }
    static void Fn(void* user, const velk::log::Message& m) {
        auto* self = static_cast<LogCapture*>(user);
        std::lock_guard lock(self->mutex_);
        self->lines_.emplace_back(m.verbosity, m.message);
    }

    std::string id_;
    mutable std::mutex mutex_;
    std::vector<std::pair<int, std::string>> lines_;
};

// Keeps the last lines the library logs while it exists and prints them to stderr when the running
// test has failed by then, so that a rare failure on a busy CI machine can be read from its output.
// Fixtures hold one as their first member: it sees every line from before SetUp to after TearDown.
class FailureLog {
public:
    explicit FailureLog(std::size_t keep = 3000);
    ~FailureLog();
    FailureLog(const FailureLog&) = delete;
    FailureLog& operator=(const FailureLog&) = delete;

    // Prints the kept lines now (also for a test that has not failed).
    void Print() const;

private:
    static void Fn(void* user, const velk::log::Message& m);

    std::string id_;
    std::size_t keep_;
    mutable std::mutex mutex_;
    std::deque<std::string> lines_;
    std::size_t dropped_ = 0;
};

}  // namespace velk::testing
