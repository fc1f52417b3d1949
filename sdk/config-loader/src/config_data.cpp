/*
 * Picks the dialect loader that can read a configuration and answers lookups from its tables. The
 * public constructors first build the list of loaders, then offer the input to them one by one and
 * remember the index of the first that succeeds. The lookups go through that index, so they test
 * IsValid first; a failed load and a moved-from object both end up invalid and yield empty
 * results.
 */
#include "velk/configuration/config_data.hpp"

#include <utility>

#include "impl/dialects.hpp"
#include "velk/log.hpp"

namespace velk::configuration {

// Owns the candidate loaders; selected is an index into them, or -1 while none has accepted the
// input.
struct ConfigData::Impl {
    int selected = -1;
    std::vector<std::unique_ptr<impl::BaseLoader>> loaders;

    // Requires selected >= 0: -1 cast to std::size_t would index far past the end.
    const impl::BaseLoader& Loader() const { return *loaders[static_cast<std::size_t>(selected)]; }

    // Stops at the first success, so later loaders never see the input. A loader that failed may
    // keep partial tables, but selected does not point to it, so they are not read.
    template <typename Load>
    void Select(Load&& load) {
        for (std::size_t i = 0; i < loaders.size(); ++i) {
            impl::BaseLoader& loader = *loaders[i];
            if (load(loader)) {
                VELK_LOG_DEBUG("Parser of type '%s' will be used for configuration file.",
                               loader.ConfigurationType().c_str());
                selected = static_cast<int>(i);
                return;
            }
            VELK_LOG_DEBUG("Parser of type '%s' cannot parse input file.", loader.ConfigurationType().c_str());
        }
    }
};

namespace {

void LogInvalid() { VELK_LOG_ERROR("Operation failed, config loader is in invalid state."); }

}  // namespace

// The order is the precedence: if two dialects accept the same input, the earlier one wins. The
// public constructors delegate here, so impl_ is set before they call Select.
ConfigData::ConfigData() : impl_(std::make_unique<Impl>()) {
    impl_->loaders.push_back(std::make_unique<impl::Tpx1Loader>());
    impl_->loaders.push_back(std::make_unique<impl::Tpx2Loader>());
    impl_->loaders.push_back(std::make_unique<impl::Tpx2LoaderYaml>());
    impl_->loaders.push_back(std::make_unique<impl::Tpx3Loader>());
}

ConfigData::ConfigData(const std::filesystem::path& path) : ConfigData() {
    impl_->Select([&path](impl::BaseLoader& loader) { return loader.LoadFromFile(path); });
    if (!IsValid()) VELK_LOG_DEBUG("No parser accepts the chip configuration file '%s'.", path.c_str());
}

ConfigData::ConfigData(const std::string& content) : ConfigData() {
    impl_->Select([&content](impl::BaseLoader& loader) { return loader.LoadFromString(content); });
}

ConfigData::ConfigData(ConfigData&& other) noexcept : impl_(std::move(other.impl_)) {}

// Swapping hands the old state of this object to other, which destroys it later; moving an object
// onto itself changes nothing.
ConfigData& ConfigData::operator=(ConfigData&& other) noexcept {
    std::swap(impl_, other.impl_);
    return *this;
}

// Defined here because std::unique_ptr needs the complete Impl to delete it, and the header only
// declares that type.
ConfigData::~ConfigData() = default;

// The null test must come first, as a moved-from object has no Impl to read.
bool ConfigData::IsValid() const { return impl_ != nullptr && impl_->selected >= 0; }

bool ConfigData::IsImplValid() const { return IsValid(); }

// The result points into the selected loader's table, or to c_empty. An unknown chip and an
// unknown key give the same result and the same log line.
const ConfigValue& ConfigData::GetChipValue(const std::string& chip, const std::string& key) const {
    if (!IsValid()) {
        LogInvalid();
        return c_empty;
    }
    const auto& chips = impl_->Loader().Chips();
    if (const auto chip_it = chips.find(chip); chip_it != chips.end()) {
        if (const auto key_it = chip_it->second.find(key); key_it != chip_it->second.end()) return key_it->second;
    }
    VELK_LOG_INFO("Configuration doesn't contain chip key '%s' for chip %s.", key.c_str(), chip.c_str());
    return c_empty;
}

const ConfigValue& ConfigData::GetDeviceValue(const std::string& key) const {
    if (!IsValid()) {
        LogInvalid();
        return c_empty;
    }
    const auto& device = impl_->Loader().Device();
    if (const auto it = device.find(key); it != device.end()) return it->second;
    VELK_LOG_INFO("Key '%s' does not exist in configuration.", key.c_str());
    return c_empty;
}

std::vector<std::string> ConfigData::GetChipSignatures() const {
    if (!IsValid()) {
        LogInvalid();
        return {};
    }
    std::vector<std::string> signatures;
    signatures.reserve(impl_->Loader().Chips().size());
    for (const auto& [signature, keys] : impl_->Loader().Chips())
        signatures.push_back(signature);
    return signatures;
}

// The index refers to the order of GetChipSignatures, which is rebuilt on each call; valid values
// run from 0 to GetChipCount() - 1.
std::string ConfigData::GetChipSignature(std::size_t index) const {
    if (!IsValid()) {
        LogInvalid();
        return {};
    }
    auto signatures = GetChipSignatures();
    if (index >= signatures.size()) {
        VELK_LOG_ERROR("Missing chip signature, chip count: %d, expected index: %d",
                       static_cast<int>(signatures.size()), static_cast<int>(index));
        return {};
    }
    // An element of a local vector is not moved implicitly on return, so without std::move the
    // string would be copied.
    return std::move(signatures[index]);
}

int ConfigData::GetChipCount() const {
    if (!IsValid()) {
        LogInvalid();
        return -1;
    }
    return static_cast<int>(impl_->Loader().Chips().size());
}

std::vector<std::string> ConfigData::GetChipKeys() const {
    if (!IsValid()) {
        LogInvalid();
        return {};
    }
    return impl_->Loader().GetChipKeys();
}

std::vector<std::string> ConfigData::GetDeviceKeys() const {
    if (!IsValid()) {
        LogInvalid();
        return {};
    }
    return impl_->Loader().GetDeviceKeys();
}

std::vector<std::string> ConfigData::GetDacKeys() const {
    VELK_LOG_WARN("GetDacKeys not yet implemented.");
    return {};
}

std::string ConfigData::GetConfigurationType() const {
    if (!IsValid()) return {};
    return impl_->Loader().ConfigurationType();
}

}  // namespace velk::configuration
