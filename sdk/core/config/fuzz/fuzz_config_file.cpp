// libFuzzer target of the configuration file: the input is the file's text, read through the
// builder as the context does. Checked against an independent reading of the same text:
//  - a text that does not parse gives the warning and every default; one that parses gives the
//    paths, the scripting switch and the processor ids the keys of table `conf` name, and the
//    info line, with exactly the warnings of the id list;
//  - the builder leaves only through std::regex_error, and only for a non-empty pattern that does
//    not compile (with the same error code); a pattern that compiles is kept;
//  - the path getters answer for every value.

#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <regex>
#include <string>
#include <utility>
#include <vector>

#include <toml++/toml.h>

#include "core_set_model.hpp"
#include "velk/fuzz/check.hpp"
#include "velk/log.hpp"
#include "velk/sdk/config.hpp"

namespace {

namespace fs = std::filesystem;
using velk::sdk::Config;

// The builder refuses a pattern longer than this, or with groups nested deeper than this, with
// error_complexity before compiling it (libstdc++ compiles recursively).
constexpr std::size_t kMaxPatternLength = 1024;
constexpr int kMaxGroupNesting = 100;
// Patterns the checks leave out: numbers of more digits than this. libstdc++ 12 reads a repeat
// count or back-reference into a long without a check (undefined behaviour beyond 18 digits) and
// cuts it to int; the builder refuses such numbers (the configuration tests show it), but this
// target's own reference compilation would meet the fault.
constexpr std::size_t kMaxPatternDigits = 9;

int g_fd = -1;
std::string g_path;
std::vector<std::pair<int, std::string>> g_lines;

void Collect(void*, const velk::log::Message& m) { g_lines.emplace_back(m.verbosity, m.message); }

std::size_t LongestNumber(const std::string& pattern) {
    std::size_t longest = 0;
    std::size_t run = 0;
    for (char c : pattern) {
        run = c >= '0' && c <= '9' ? run + 1 : 0;
        longest = std::max(longest, run);
    }
    return longest;
}

// An upper bound of the groups' nesting: every '(' counts (escaped ones and those inside a bracket
// expression, which the builder does not count, too; a ')' inside brackets closes nothing).
int Nesting(const std::string& pattern) { return static_cast<int>(std::count(pattern.begin(), pattern.end(), '(')); }

struct Expected {
    bool parsed = false;
    std::string parse_error;
    fs::path firmware{"."};
    fs::path chip{"."};
    fs::path script{"."};
    std::string pattern;
    std::string cores;
    bool scripting = false;
};

// A string value is the folder; an empty one, like any other type, leaves the default.
fs::path Folder(const toml::node_view<const toml::node>& node) {
    if (const auto* s = node.as_string(); s != nullptr && !s->get().empty()) return fs::path(s->get());
    return fs::path(".");
}

Expected Read(std::string_view text) {
    Expected e;
    toml::table root;
    try {
        root = toml::parse(text);
    } catch (const toml::parse_error& error) {
        e.parse_error = std::string(error.description());
        return e;
    }
    e.parsed = true;
    const toml::node_view<const toml::node> conf = std::as_const(root)["conf"];
    if (!conf.is_table()) return e;
    e.firmware = Folder(conf["firmware_path"]);
    e.chip = Folder(conf["chip_config_path"]);
    e.script = Folder(conf["script_path"]);
    if (const auto* s = conf["chip_config_regex"].as_string()) e.pattern = s->get();
    if (const auto* s = conf["threading_core"].as_string()) e.cores = s->get();
    if (const auto* b = conf["enable_scripting"].as_boolean())
        e.scripting = b->get();
    else if (const auto* i = conf["enable_scripting"].as_integer())
        e.scripting = i->get() != 0;
    return e;
}

fs::path Absolute(const Config& config, fs::path (Config::*getter)() const) {
    try {
        return (config.*getter)();
    } catch (const std::exception&) {
        VELK_FUZZ_FAIL("a path getter threw");
    }
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velk::log::SetStderrVerbosity(-9);
    velk::log::AddCallback("fuzz", &Collect, nullptr, velk::log::kDebug);
    g_fd = memfd_create("velksdk_config.toml", 0);
    if (g_fd < 0) {
        std::perror("memfd_create");
        std::abort();
    }
    g_path = "/proc/self/fd/" + std::to_string(g_fd);
    setenv(std::string(Config::VELK_CONFIG_ENV).c_str(), g_path.c_str(), 1);
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const std::string_view text(reinterpret_cast<const char*>(data), size);
    const Expected e = Read(text);
    if (e.parsed && LongestNumber(e.pattern) > kMaxPatternDigits) return 0;
    // Refused for its size whatever it holds; perhaps refused for its depth.
    const bool too_long = e.parsed && e.pattern.size() > kMaxPatternLength;
    const bool maybe_too_deep = e.parsed && Nesting(e.pattern) > kMaxGroupNesting;

    std::optional<std::regex> pattern;
    std::optional<std::regex_constants::error_type> pattern_error;
    if (e.parsed && !e.pattern.empty() && !too_long) {
        try {
            pattern.emplace(e.pattern, std::regex::ECMAScript);
        } catch (const std::regex_error& error) {
            pattern_error = error.code();
        }
    }

    if (ftruncate(g_fd, 0) != 0 || pwrite(g_fd, data, size, 0) != static_cast<ssize_t>(size)) {
        std::perror("writing the configuration file");
        std::abort();
    }
    g_lines.clear();
    std::optional<Config> config;
    try {
        config.emplace(Config::Builder("velksdk_config.toml"));
    } catch (const std::regex_error& error) {
        if (too_long || (maybe_too_deep && error.code() == std::regex_constants::error_complexity)) {
            VELK_FUZZ_CHECK(error.code() == std::regex_constants::error_complexity);
            return 0;
        }
        VELK_FUZZ_CHECK(pattern_error.has_value() && error.code() == *pattern_error);
        return 0;
    } catch (...) {
        VELK_FUZZ_FAIL("the builder threw something other than std::regex_error");
    }
    VELK_FUZZ_CHECK(!too_long);
    VELK_FUZZ_CHECK(!pattern_error.has_value());

    std::vector<std::pair<int, std::string>> lines = {
        {velk::log::kDebug, "Using configuration file specified in the environment variable: 'VELKSDK_CONFIG_PATH'."}};
    const velk_fuzz::CoreSetModel cores = velk_fuzz::ModelCoreSet(e.cores, velk::sdk::CoreSet::SystemProcessors());
    if (e.parsed) {
        for (const std::string& warning : cores.warnings)
            lines.emplace_back(velk::log::kWarning, warning);
        lines.emplace_back(velk::log::kInfo, "Configuration file '" + g_path + "' loaded.");
    } else {
        lines.emplace_back(velk::log::kWarning,
                           "Parsing configuration file failed: " + velk_fuzz::CText(e.parse_error) + ".");
    }
    VELK_FUZZ_CHECK(g_lines == lines);

    VELK_FUZZ_CHECK(Absolute(*config, &Config::FirmwarePath) == fs::absolute(e.firmware));
    VELK_FUZZ_CHECK(Absolute(*config, &Config::ChipConfigPath) == fs::absolute(e.chip));
    VELK_FUZZ_CHECK(Absolute(*config, &Config::ScriptPath) == fs::absolute(e.script));
    VELK_FUZZ_CHECK(config->IsScriptingEnabled() == e.scripting);
    const auto ids = config->ThreadingCoreConfig();
    VELK_FUZZ_CHECK(std::vector<std::uint16_t>(ids.begin(), ids.end()) == cores.ids);
    VELK_FUZZ_CHECK(config->ChipConfigRegex().has_value() == pattern.has_value());
    if (pattern) {
        VELK_FUZZ_CHECK(config->ChipConfigRegex()->mark_count() == pattern->mark_count());
        VELK_FUZZ_CHECK(config->ChipConfigRegex()->flags() == std::regex::ECMAScript);
    }
    return 0;
}
