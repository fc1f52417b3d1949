// libFuzzer target for one dialect loader (VELK_FUZZ_LOADER names the class): any input must give a
// clean true or false, and a true must come with a complete configuration of the dialect's types.

#include <cstddef>
#include <cstdint>
#include <string>

#include "impl/dialects.hpp"
#include "velk/fuzz/quiet_log.hpp"
#include "velk/log.hpp"

namespace {

using namespace velk::configuration;

// An entry that holds std::monostate matches no KeyType, so a value left unloaded counts as the
// wrong type.
bool HasType(const ConfigValue& value, KeyType type) {
    switch (type) {
        case KeyType::Int: return std::holds_alternative<std::int32_t>(value);
        case KeyType::Double: return std::holds_alternative<double>(value);
        case KeyType::Bool: return std::holds_alternative<bool>(value);
        case KeyType::String: return std::holds_alternative<std::string>(value);
        case KeyType::Bytes: return std::holds_alternative<std::vector<std::byte>>(value);
    }
    return false;
}

// Traps instead of using assert, so the check also works in builds with NDEBUG, and libFuzzer
// records the input as a crash.
void Check(bool condition) {
    if (!condition) __builtin_trap();
}

}  // namespace

extern "C" int LLVMFuzzerInitialize(int*, char***) {
    velk::fuzz::QuietLog();
    return 0;
}

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    impl::VELK_FUZZ_LOADER loader;
    const bool loaded = loader.LoadFromString(std::string(reinterpret_cast<const char*>(data), size));
    // Both answers must agree on failure too. BaseLoader::IsLoaded alone gives true for empty
    // tables, so a failed load that leaves them empty traps here unless the dialect overrides it.
    Check(loader.IsLoaded() == loaded);
    Check(loader.GetConfigurationSource().empty());
    if (!loaded) return 0;

    const KeyScheme chip_scheme = loader.ChipKeyScheme();
    const KeyScheme device_scheme = loader.DeviceKeyScheme();
    const bool xml = !device_scheme.empty();
    for (const auto& [chip, keys] : loader.Chips()) {
        // Equal sizes, together with the lookup of each key below, prove that the chip holds
        // exactly the keys of the scheme, since map keys are unique.
        Check(keys.size() == chip_scheme.size());
        for (const auto& [key, value] : keys) {
            const auto it = chip_scheme.find(key);
            Check(it != chip_scheme.end() && HasType(value, it->second));
        }
        if (xml) Check(std::get<std::vector<std::byte>>(keys.at("matrix")).size() == 65536);
    }
    // Device settings may be absent altogether, but a partly filled table is an error.
    Check(loader.Device().empty() || loader.Device().size() == device_scheme.size());
    for (const auto& [key, value] : loader.Device()) {
        const auto it = device_scheme.find(key);
        Check(it != device_scheme.end() && HasType(value, it->second));
    }
    return 0;
}
