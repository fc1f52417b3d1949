#pragma once

#include <filesystem>
#include <string>
#include <unordered_map>
#include <vector>

#include "velk/configuration/config_value.hpp"

namespace velk::configuration::impl {

// What one load of a chip configuration read: per chip signature a table of key values, and the
// device-wide settings. A loader instance serves one load; its tables only grow.
class BaseLoader {
public:
    using KeyTable = std::unordered_map<std::string, ConfigValue>;
    using ChipTable = std::unordered_map<std::string, KeyTable>;

    BaseLoader() = default;
    BaseLoader(const BaseLoader&) = delete;
    BaseLoader& operator=(const BaseLoader&) = delete;
    virtual ~BaseLoader();

    virtual bool LoadFromFile(const std::filesystem::path& path) = 0;
    virtual bool LoadFromString(const std::string& text) = 0;
    virtual std::string ConfigurationType() const = 0;
    virtual std::vector<std::string> GetChipKeys() const;
    virtual std::vector<std::string> GetDeviceKeys() const;
    virtual std::string GetConfigurationSource() const = 0;
    // Completeness: true when no entry of either table holds nothing; logs every missing entry.
    virtual bool IsLoaded() const;
    virtual KeyScheme ChipKeyScheme() const = 0;
    virtual KeyScheme DeviceKeyScheme() const = 0;
    // Values derived from the loaded ones, computed after all chips were read.
    virtual bool ComputeVirtualValues();

    const ChipTable& Chips() const { return chips_; }
    const KeyTable& Device() const { return device_; }

protected:
    ChipTable chips_;
    KeyTable device_;
};

}  // namespace velk::configuration::impl
