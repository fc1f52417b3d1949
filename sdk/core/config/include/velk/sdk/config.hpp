#pragma once

// The library's settings, read once per context from the TOML file "velksdk_config.toml".

#include <cstdint>
#include <filesystem>
#include <optional>
#include <regex>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace velk::sdk {

// A sorted list of distinct processor ids, each below the number of processors.
class CoreSet {
public:
    // All processors.
    CoreSet();
    // Parses a list like "0-3, 6": ids and ranges "a-b" (a < b) separated by commas. Items that do
    // not convert, ranges out of order or out of range and ids out of range are skipped; when
    // nothing is left the set holds all processors.
    explicit CoreSet(const std::string& text);
    // As above with a given number of processors instead of the system's.
    CoreSet(const std::string& text, unsigned processors);

    std::span<const std::uint16_t> Get() const noexcept { return ids_; }

    // The number of processors the system reports (at least 1).
    static unsigned SystemProcessors() noexcept;

private:
    std::vector<std::uint16_t> ids_;
};

class Config {
public:
    static constexpr std::string_view VELK_PROGRAM_NAME = "velksdk";
    static constexpr std::string_view VELK_DEFAULT_CONFIG_NAME = "velksdk_config.toml";
    static constexpr std::string_view VELK_CONFIG_ENV = "VELKSDK_CONFIG_PATH";

    // The defaults: every folder ".", no pattern, all processors, scripting off.
    Config();
    Config(Config&&) noexcept = default;
    Config& operator=(Config&&) noexcept = default;
    Config(const Config&) = delete;
    Config& operator=(const Config&) = delete;

    // Finds the file (the environment variable, else the user's configuration folder, else
    // `default_path`), reads it and fills a configuration. A missing or unparsable file gives a
    // warning and the defaults. Throws std::regex_error for an invalid `chip_config_regex` (also,
    // with error_complexity, for one longer than 1024 characters or with groups nested more than
    // 100 deep) and std::filesystem::filesystem_error when the file's status cannot be queried.
    static Config Builder(const std::filesystem::path& default_path);

    // The folders, made absolute against the working directory at the time of the call.
    std::filesystem::path FirmwarePath() const;
    std::filesystem::path ChipConfigPath() const;
    std::filesystem::path ScriptPath() const;
    const std::optional<std::regex>& ChipConfigRegex() const noexcept { return chip_config_regex_; }
    std::span<const std::uint16_t> ThreadingCoreConfig() const noexcept { return threading_cores_.Get(); }
    bool IsScriptingEnabled() const noexcept { return scripting_enabled_; }

private:
    std::filesystem::path firmware_path_;
    std::filesystem::path chip_config_path_;
    std::filesystem::path script_path_;
    std::optional<std::regex> chip_config_regex_;
    CoreSet threading_cores_;
    bool scripting_enabled_ = false;
};

namespace impl {
// The user's configuration home: $XDG_CONFIG_HOME when it is an absolute path, else
// $HOME/.config (the password database's home when HOME is not set); nothing when neither exists.
std::optional<std::filesystem::path> UserConfigHome();
}  // namespace impl

}  // namespace velk::sdk
