#pragma once

// A parsed chip configuration file: values per chip signature and key, plus device-wide settings.

#include <cstddef>
#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "velk/configuration/config_value.hpp"

namespace velk::configuration {

class ConfigData {
public:
    // Each dialect loader tries the input in turn; the first that loads it completely is kept.
    // Neither constructor throws for input that no loader accepts: the object is then invalid.
    explicit ConfigData(const std::filesystem::path& path);
    explicit ConfigData(const std::string& content);

    // The source is left without state (invalid).
    ConfigData(ConfigData&& other) noexcept;
    // Swaps the two states.
    ConfigData& operator=(ConfigData&& other) noexcept;
    ConfigData(const ConfigData&) = delete;
    ConfigData& operator=(const ConfigData&) = delete;
    ~ConfigData();

    bool IsValid() const;
    bool IsImplValid() const;

    // The references stay valid as long as this object lives; c_empty when absent or invalid.
    const ConfigValue& GetChipValue(const std::string& chip, const std::string& key) const;
    const ConfigValue& GetDeviceValue(const std::string& key) const;

    // In the table's iteration order (not sorted).
    std::vector<std::string> GetChipSignatures() const;
    std::string GetChipSignature(std::size_t index) const;
    int GetChipCount() const;  // -1 when invalid

    std::vector<std::string> GetChipKeys() const;
    std::vector<std::string> GetDeviceKeys() const;
    std::vector<std::string> GetDacKeys() const;  // always empty

    // Dialect name of the selected loader ("tpx1_yaml", "tpx2_xml", "tpx2_yaml", "tpx3_xml"); empty when invalid.
    std::string GetConfigurationType() const;

private:
    struct Impl;
    ConfigData();
    std::unique_ptr<Impl> impl_;
};

}  // namespace velk::configuration
