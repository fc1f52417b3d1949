/*
 * Gives the loader tests their expected data, a recorder for log lines and lookups into loaded
 * values. A test opens a LogCapture before it runs a loader, then compares what the loader holds,
 * through Value, and what it logged. The lookups report absence by c_empty or a null pointer, so a
 * missing chip or key shows up as a failed comparison and not as an exception.
 */
#pragma once

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <sstream>
#include <string>
#include <vector>

#include "impl/base_loader.hpp"
#include "velk/configuration/config_value.hpp"
#include "velk/log.hpp"
#include "velk/testing/files.hpp"

namespace velk::configuration::test {

inline std::filesystem::path Fixture(const std::string& name) { return velk::testing::ChipConfigFixture(name); }

using velk::testing::ReadFile;

inline std::string ReadFixture(const std::string& name) { return ReadFile(Fixture(name)); }

// The matrix of the first chip of the complete fixtures.
inline std::vector<std::byte> PatternMatrix() {
    std::vector<std::byte> m(65536);
    // Byte i mixes the high and low part of its index, so data shifted by one row of 256 or by one
    // column no longer matches: i = 258 (0x0102) gives (1 ^ 258) & 0x3F = 3. The mask keeps values
    // in 0 to 63.
    for (std::size_t i = 0; i < m.size(); ++i)
        m[i] = static_cast<std::byte>(((i >> 8) ^ i) & 0x3F);
    return m;
}

inline std::vector<std::byte> Bytes(std::initializer_list<int> values) {
    std::vector<std::byte> v;
    // The cast keeps the low eight bits, so -1 becomes 0xFF and 256 would become 0x00.
    for (int x : values)
        v.push_back(static_cast<std::byte>(x));
    return v;
}

// Collects every log line (up to debug) while it lives.
class LogCapture {
public:
    struct Line {
        int verbosity;
        std::string text;
    };

    LogCapture() {
        log::SetStderrVerbosity(log::kCritical);
        // The log holds a raw pointer to this object, so copies are deleted and the destructor has
        // to take the callback out again. Removal goes by this fixed name, so keep one capture
        // alive at a time.
        log::AddCallback("config-test", &LogCapture::Receive, this, log::kDebug);
    }
    ~LogCapture() {
        log::RemoveCallback("config-test");
        log::SetStderrVerbosity(log::kInfo);
    }
    LogCapture(const LogCapture&) = delete;
    LogCapture& operator=(const LogCapture&) = delete;

    std::vector<Line> Lines() {
        // Returns a copy made under the lock, so the caller can walk it while logging goes on.
        std::lock_guard lock(mutex_);
        return lines_;
    }
    void Clear() {
        std::lock_guard lock(mutex_);
        lines_.clear();
    }
    // Whether a line at this verbosity holds exactly this text.
    bool Has(int verbosity, const std::string& text) {
        std::lock_guard lock(mutex_);
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const Line& l) { return l.verbosity == verbosity && l.text == text; });
    }
    // Whether any line contains this text.
    bool Contains(const std::string& part) {
        std::lock_guard lock(mutex_);
        return std::any_of(lines_.begin(), lines_.end(),
                           [&](const Line& l) { return l.text.find(part) != std::string::npos; });
    }
    std::string Dump() {
        std::lock_guard lock(mutex_);
        std::ostringstream out;
        for (const auto& l : lines_)
            out << "  [" << l.verbosity << "] " << l.text << "\n";
        return out.str();
    }

private:
    // Static, because the object comes in through `user`, the `this` passed at registration.
    static void Receive(void* user, const log::Message& m) {
        auto* self = static_cast<LogCapture*>(user);
        std::lock_guard lock(self->mutex_);
        self->lines_.push_back({m.verbosity, m.message});
    }
    std::mutex mutex_;
    std::vector<Line> lines_;
};

// The value a loader read for `key` of `chip`; c_empty when it has none.
inline const ConfigValue& Value(const impl::BaseLoader& loader, const std::string& chip, const std::string& key) {
    const auto chip_it = loader.Chips().find(chip);
    if (chip_it == loader.Chips().end()) return c_empty;
    const auto it = chip_it->second.find(key);
    // The reference points into the loader's own map, so it must not outlive the loader.
    return it == chip_it->second.end() ? c_empty : it->second;
}

template <typename T>
const T* As(const ConfigValue& v) {
    // Null when the value holds another type; nothing is converted.
    return std::get_if<T>(&v);
}

}  // namespace velk::configuration::test
