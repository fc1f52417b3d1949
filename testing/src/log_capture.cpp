/*
 * Keeps a bounded tail of log lines: the callback appends each message under the mutex, dropping
 * the oldest at the limit, and the destructor prints the tail if the test has failed.
 */
#include "velk/testing/log_capture.hpp"

#include <gtest/gtest.h>

#include <cstdio>

namespace velk::testing {

// A limit of 0 becomes 1, because Fn would otherwise pop from an empty deque on the first message.
FailureLog::FailureLog(std::size_t keep) : keep_(keep > 0 ? keep : 1) {
    static std::atomic<int> counter{0};
    id_ = "failure-log-" + std::to_string(counter++);
    velk::log::AddCallback(id_, &FailureLog::Fn, this, velk::log::kDebug);
}

FailureLog::~FailureLog() {
    velk::log::RemoveCallback(id_);
    if (::testing::Test::HasFailure()) Print();
}

void FailureLog::Print() const {
    std::lock_guard lock(mutex_);
    std::fprintf(stderr, "---- library log of the test (%zu lines", lines_.size());
    if (dropped_ > 0) std::fprintf(stderr, ", %zu earlier ones not kept", dropped_);
    std::fprintf(stderr, ") ----\n");
    for (const std::string& line : lines_)
        std::fprintf(stderr, "%s\n", line.c_str());
    std::fprintf(stderr, "---- end of the library log ----\n");
    std::fflush(stderr);
}

void FailureLog::Fn(void* user, const velk::log::Message& m) {
    auto* self = static_cast<FailureLog*>(user);
    std::string line;
    line.append(m.preamble != nullptr ? m.preamble : "");
    line.append(m.prefix != nullptr ? m.prefix : "");
    line.append(m.message != nullptr ? m.message : "");
    std::lock_guard lock(self->mutex_);
    // With keep_ at 3 and five messages, the last three stay and dropped_ ends at 2.
    if (self->lines_.size() >= self->keep_) {
        self->lines_.pop_front();
        ++self->dropped_;
    }
    self->lines_.push_back(std::move(line));
}

}  // namespace velk::testing
