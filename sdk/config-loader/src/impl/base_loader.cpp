/*
 * Holds what the dialect loaders share: key names taken from their schemes, the completeness test
 * over the loaded tables, and a default for derived values.
 */
#include "impl/base_loader.hpp"

#include "velk/log.hpp"

namespace velk::configuration {

const char* ToString(KeyType type) noexcept {
    switch (type) {
        case KeyType::Int: return "int";
        case KeyType::Double: return "double";
        case KeyType::Bool: return "bool";
        case KeyType::String: return "string";
        case KeyType::Bytes: return "bytes";
    }
    return "<UNKNOWN>";
}

}  // namespace velk::configuration

namespace velk::configuration::impl {

namespace {

// Names come in the iteration order of an unordered_map, so callers cannot rely on any sorting.
std::vector<std::string> KeyNames(const KeyScheme& scheme) {
    std::vector<std::string> names;
    names.reserve(scheme.size());
    for (const auto& [name, type] : scheme)
        names.push_back(name);
    return names;
}

}  // namespace

BaseLoader::~BaseLoader() = default;

// Lists the keys the dialect defines, not those found in a file, so it works before a load too.
std::vector<std::string> BaseLoader::GetChipKeys() const { return KeyNames(ChipKeyScheme()); }

std::vector<std::string> BaseLoader::GetDeviceKeys() const { return KeyNames(DeviceKeyScheme()); }

// Goes on after the first gap so that each one is logged. Only entries holding std::monostate
// count: a key with no entry goes unnoticed, and empty tables give true.
bool BaseLoader::IsLoaded() const {
    bool complete = true;
    for (const auto& [chip, keys] : chips_) {
        for (const auto& [key, value] : keys) {
            if (std::holds_alternative<std::monostate>(value)) {
                VELK_LOG_DEBUG("Key '%s' for chip '%s' was not loaded from configuration file.", key.c_str(),
                               chip.c_str());
                complete = false;
            }
        }
    }
    for (const auto& [key, value] : device_) {
        if (std::holds_alternative<std::monostate>(value)) {
            VELK_LOG_DEBUG("Device key '%s' was not loaded from configuration file.", key.c_str());
            complete = false;
        }
    }
    return complete;
}

bool BaseLoader::ComputeVirtualValues() { return true; }

}  // namespace velk::configuration::impl
