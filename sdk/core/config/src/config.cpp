/*
 * Turns one TOML file into a Config. Builder settles on a single path, parses it and reads each
 * key so that an absent or wrongly typed value falls back to its default. Processor lists go
 * through CoreSet, which drops unusable items and ends sorted, distinct and non-empty. The regex
 * text is only collected while parsing; its size, nesting and numbers are checked before it is
 * compiled, and a refusal reaches the caller as an exception. Folders are stored as written and
 * resolved in the getters.
 */
#include "velk/sdk/config.hpp"

#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <optional>
#include <stdexcept>
#include <string_view>
#include <thread>

#include <toml++/toml.h>

#include "velk/log.hpp"

namespace velk::sdk {

namespace {

namespace fs = std::filesystem;

// Reads a decimal number the way std::stoi does and checks that it fits 16 bits unsigned.
std::optional<std::uint16_t> StringToUint16(const std::string& text) {
    int value = 0;
    try {
        // Text without a leading number and values beyond int both throw, so they share the
        // handler below.
        value = std::stoi(text);
    } catch (const std::exception&) {
        VELK_LOG_WARN("Unable to convert %s to an integer.", text.c_str());
        return std::nullopt;
    }
    // Checked while still an int: after the cast, 65536 would already have become 0.
    if (value < 0 || value > 0xFFFF) {
        VELK_LOG_WARN("String '%s' cannot be represented as unsigned 16bit value.", text.c_str());
        return std::nullopt;
    }
    return static_cast<std::uint16_t>(value);
}

std::vector<std::uint16_t> AllProcessors(unsigned n) {
    // Capped at 65536 entries so that the largest id, 65535, still fits the 16-bit element type.
    std::vector<std::uint16_t> ids(std::min(n, 0x10000u));
    for (std::size_t i = 0; i < ids.size(); ++i)
        ids[i] = static_cast<std::uint16_t>(i);
    return ids;
}

// A folder: a non-empty string, else the default (an empty path could not be made absolute).
fs::path PathValue(const toml::node_view<const toml::node>& node) {
    // as_string gives null for an absent key as well as for a value of another type, so both end
    // at the default.
    if (const auto* s = node.as_string(); s != nullptr && !s->get().empty()) return fs::path(s->get());
    return fs::path(".");
}

// The regex compiler recurses once per nested group: patterns beyond these bounds are refused
// before they are compiled.
constexpr std::size_t kMaxPatternLength = 1024;
constexpr std::size_t kMaxPatternNesting = 100;

// The deepest nesting of groups in an ECMAScript pattern. Escaped characters and parentheses
// inside a bracket expression are no groups.
std::size_t GroupNesting(std::string_view pattern) {
    // For "(a(b)c)" the depth goes 1, 2, 1, 0 and the result is 2. A closing parenthesis without
    // an opening one is ignored, which keeps the unsigned depth from wrapping below zero.
    std::size_t depth = 0;
    std::size_t deepest = 0;
    bool in_brackets = false;
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        const char c = pattern[i];
        if (c == '\\') {
            // Steps over the escaped character, so "\(" opens no group and "\]" does not end a
            // bracket expression.
            ++i;
        } else if (in_brackets) {
            in_brackets = c != ']';
        } else if (c == '[') {
            in_brackets = true;
        } else if (c == '(') {
            deepest = std::max(deepest, ++depth);
        } else if (c == ')' && depth > 0) {
            --depth;
        }
    }
    return deepest;
}

// The compiler reads the number of a repeat count or a back-reference into an int without a check
// (a longer one overflows, then is cut): such numbers may have at most this many digits.
constexpr std::size_t kMaxPatternNumberDigits = 9;

// Counts the decimal digits starting at i. A position at or past the end gives 0, so callers may
// pass i + 1 without a check of their own.
std::size_t DigitsAt(std::string_view pattern, std::size_t i) {
    std::size_t n = 0;
    while (i + n < pattern.size() && pattern[i + n] >= '0' && pattern[i + n] <= '9')
        ++n;
    return n;
}

// The error of the first repeat count ("{n}", "{n,}", "{n,m}") or back-reference ("\n") whose
// number has more digits than the compiler reads safely.
std::optional<std::regex_constants::error_type> OversizedNumber(std::string_view pattern) {
    for (std::size_t i = 0; i < pattern.size(); ++i) {
        if (pattern[i] == '\\') {
            if (DigitsAt(pattern, i + 1) > kMaxPatternNumberDigits) return std::regex_constants::error_backref;
            // The escaped character is passed over, so the brace in "\{" is not taken for a repeat
            // count.
            ++i;
        } else if (pattern[i] == '{') {
            const std::size_t low = DigitsAt(pattern, i + 1);
            std::size_t high = 0;
            // In "{2,1234567890}" low is 1, the comma is found right after it, and high becomes
            // 10, which is over the limit. Without a comma high stays 0.
            if (i + 1 + low < pattern.size() && pattern[i + 1 + low] == ',') high = DigitsAt(pattern, i + 2 + low);
            if (std::max(low, high) > kMaxPatternNumberDigits) return std::regex_constants::error_badbrace;
        }
    }
    return std::nullopt;
}

// The checks have to run before the constructor, which does the compiling they protect. They throw
// the same exception type as the constructor, so a caller handles one kind of error.
std::regex CompilePattern(const std::string& pattern) {
    if (pattern.size() > kMaxPatternLength || GroupNesting(pattern) > kMaxPatternNesting)
        throw std::regex_error(std::regex_constants::error_complexity);
    if (const auto error = OversizedNumber(pattern)) throw std::regex_error(*error);
    return std::regex(pattern, std::regex::ECMAScript);
}

}  // namespace

namespace impl {

std::optional<fs::path> UserConfigHome() {
    // A relative or empty value is passed over and the search goes on with HOME.
    if (const char* xdg = std::getenv("XDG_CONFIG_HOME"); xdg != nullptr && xdg[0] == '/') return fs::path(xdg);
    if (const char* home = std::getenv("HOME"); home != nullptr && home[0] != '\0') return fs::path(home) / ".config";
    // sysconf returns -1 when the system states no limit, hence the fixed size as a fallback.
    long size = sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buffer(size > 0 ? static_cast<std::size_t>(size) : 16384);
    passwd entry{};
    passwd* result = nullptr;
    // A return of 0 with a null result means the user has no entry. The strings of the entry lie
    // in the buffer, so the path is built from them before the buffer goes away.
    if (getpwuid_r(getuid(), &entry, buffer.data(), buffer.size(), &result) == 0 && result != nullptr &&
        result->pw_dir != nullptr && result->pw_dir[0] != '\0')
        return fs::path(result->pw_dir) / ".config";
    return std::nullopt;
}

}  // namespace impl

unsigned CoreSet::SystemProcessors() noexcept {
    // The standard library may return 0 when the count is unknown.
    const unsigned n = std::thread::hardware_concurrency();
    return n == 0 ? 1 : n;
}

CoreSet::CoreSet() : ids_(AllProcessors(SystemProcessors())) {}

CoreSet::CoreSet(const std::string& text) : CoreSet(text, SystemProcessors()) {}

CoreSet::CoreSet(const std::string& text, unsigned processors) {
    const unsigned n = processors == 0 ? 1 : processors;
    std::size_t start = 0;
    // For "0-3, 6" start goes 0, 4, 7 and the loop ends, since 7 is past the length of 6. With 8
    // processors the set becomes 0, 1, 2, 3, 6.
    while (start <= text.size()) {
        std::size_t end = text.find(',', start);
        if (end == std::string::npos) end = text.size();
        std::string item = text.substr(start, end - start);
        start = end + 1;
        std::erase(item, ' ');
        if (item.empty()) continue;

        // A negative number such as "-5" also lands here: its first half is empty, does not
        // convert, and the item is dropped.
        if (const std::size_t dash = item.find('-'); dash != std::string::npos) {
            const auto a = StringToUint16(item.substr(0, dash));
            const auto b = StringToUint16(item.substr(dash + 1));
            if (!a || !b) continue;
            if (*a >= *b) {
                VELK_LOG_WARN("Invalid range format: %s, first number has to be smaller than the second one.",
                              item.c_str());
                continue;
            }
            // A range is taken whole or not at all: with 4 processors "2-9" adds nothing, not even
            // 2 and 3. The counter is wider than 16 bits so that it can pass an upper end of 65535
            // and stop.
            if (*a < n && *b < n)
                for (unsigned id = *a; id <= *b; ++id)
                    ids_.push_back(static_cast<std::uint16_t>(id));
            continue;
        }
        const auto id = StringToUint16(item);
        if (id && *id < n) ids_.push_back(*id);
    }
    // std::unique removes only neighbouring duplicates, so the sort must come first: 3, 1, 3
    // becomes 1, 3.
    std::sort(ids_.begin(), ids_.end());
    ids_.erase(std::unique(ids_.begin(), ids_.end()), ids_.end());
    if (ids_.empty()) ids_ = AllProcessors(n);
}

Config::Config() : firmware_path_("."), chip_config_path_("."), script_path_(".") {}

Config Config::Builder(const fs::path& default_path) {
    Config config;

    fs::path file;
    const std::string env_name(VELK_CONFIG_ENV);
    // A non-empty variable settles the choice: if its file does not exist, the defaults are used
    // and the other places are not tried.
    if (const char* env = std::getenv(env_name.c_str()); env != nullptr && env[0] != '\0') {
        file = env;
        VELK_LOG_DEBUG("Using configuration file specified in the environment variable: '%s'.", env_name.c_str());
    } else {
        std::optional<fs::path> user_file;
        if (const auto home = impl::UserConfigHome()) user_file = *home / VELK_PROGRAM_NAME / VELK_DEFAULT_CONFIG_NAME;
        if (user_file && fs::exists(*user_file)) {
            file = *user_file;
            VELK_LOG_DEBUG("Using configuration file '%s'.", file.c_str());
        } else {
            file = default_path;
        }
    }

    if (!fs::exists(file)) {
        VELK_LOG_WARN("Config file not found at '%s', using defaults.", file.c_str());
        return config;
    }

    std::string pattern;
    try {
        const toml::table root = toml::parse_file(file.string());
        const auto conf = root["conf"];  // absent or not a table: every key reads as absent
        config.firmware_path_ = PathValue(conf["firmware_path"]);
        config.chip_config_path_ = PathValue(conf["chip_config_path"]);
        config.script_path_ = PathValue(conf["script_path"]);
        if (const auto* s = conf["chip_config_regex"].as_string()) pattern = s->get();
        const auto* cores = conf["threading_core"].as_string();
        // A missing key is passed on as empty text, which CoreSet turns into all processors.
        config.threading_cores_ = CoreSet(cores != nullptr ? cores->get() : std::string());
        const auto scripting = conf["enable_scripting"];
        // Both true and a non-zero integer switch scripting on; a value of another type, such as
        // the string "true", leaves it off.
        if (const auto* b = scripting.as_boolean())
            config.scripting_enabled_ = b->get();
        else if (const auto* i = scripting.as_integer())
            config.scripting_enabled_ = i->get() != 0;
        else
            config.scripting_enabled_ = false;
        VELK_LOG_INFO("Configuration file '%s' loaded.", file.c_str());
    } catch (const toml::parse_error& e) {
        // The description is a view with no promised terminator, so it is copied before it goes to
        // %s.
        const std::string description(e.description());
        VELK_LOG_WARN("Parsing configuration file failed: %s.", description.c_str());
        // Settings and pattern are dropped together, so the caller gets pure defaults and no regex
        // from a file that failed to parse.
        config = Config();
        pattern.clear();
    }

    // Outside the try block, so an invalid pattern ends Builder with an exception. An empty
    // pattern counts as none and leaves the optional unset.
    if (!pattern.empty()) config.chip_config_regex_ = CompilePattern(pattern);
    return config;
}

fs::path Config::FirmwarePath() const { return fs::absolute(firmware_path_); }
fs::path Config::ChipConfigPath() const { return fs::absolute(chip_config_path_); }
fs::path Config::ScriptPath() const { return fs::absolute(script_path_); }

}  // namespace velk::sdk
