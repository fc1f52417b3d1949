/*
 * Reads YAML chip configuration into the key tables of chips_, which the base class holds. Both
 * loads set loaded_ to true, parse the input, pass the root node to LoadChipValues and end in
 * Finish, which adds the base class's own check. Failure travels in two ways: input of the wrong
 * form throws and is caught in the load, while a duplicate or a failed computed value clears
 * loaded_ and returns. The scheme from ChipKeyScheme decides which keys are looked up and with
 * which type.
 */
#include "impl/bullet_loader.hpp"

#include <yaml-cpp/yaml.h>

#include <array>
#include <cctype>
#include <cstdint>
#include <stdexcept>
#include <system_error>

#include "velk/log.hpp"

namespace velk::configuration::impl {

namespace {

// Raised with the chip and key that could not be read; the loads report its text.
class ReadError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

}  // namespace

// The extension is compared with case before the file is opened, so a rejected path leaves source_
// unchanged.
bool BulletLoader::LoadFromFile(const std::filesystem::path& path) {
    loaded_ = true;
    const auto ext = path.extension();
    if (ext != ".yml" && ext != ".yaml") {
        VELK_LOG_DEBUG("Only .yaml or .yml files are supported by this loader.");
        loaded_ = false;
        return false;
    }
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(path, ec);
    // Set before parsing so that the message of a failed parse can name the file. If no absolute
    // path can be formed, the path is kept as given; the error_code overload keeps that failure
    // from throwing outside the try block.
    source_ = ec ? path.string() : absolute.string();
    try {
        const YAML::Node root = YAML::LoadFile(path.string());
        LoadChipValues(root);
    } catch (const std::exception& e) {
        VELK_LOG_DEBUG("Configuration file parsing failed: %s", (source_ + ": " + e.what()).c_str());
        loaded_ = false;
    }
    return Finish();
}

bool BulletLoader::LoadFromString(const std::string& text) {
    loaded_ = true;
    try {
        const YAML::Node root = YAML::Load(text);
        LoadChipValues(root);
    } catch (const std::exception& e) {
        VELK_LOG_DEBUG("Configuration file parsing failed: %s", e.what());
        loaded_ = false;
    }
    return Finish();
}

// The base check runs only for a load that has not failed yet, so it cannot turn an earlier
// failure into success.
bool BulletLoader::Finish() {
    if (loaded_) loaded_ = BaseLoader::IsLoaded();
    return loaded_;
}

std::string BulletLoader::GetConfigurationSource() const { return source_; }

bool BulletLoader::IsLoaded() const { return loaded_; }

void BulletLoader::LoadChipValues(const YAML::Node& root) {
    const YAML::Node chips = root[c_yaml_chip_TAG];
    // IsDefined must come first, because yaml-cpp throws when an undefined node is asked for its
    // type. A missing, null or scalar 'chip' counts as zero chips, which is how an empty file
    // loads.
    if (chips.IsDefined() && !chips.IsNull() && !chips.IsScalar()) {
        // Iterating over a map would yield key and value pairs instead of chip entries, so a map
        // is refused unless it is empty.
        if (chips.IsMap() && chips.size() != 0) throw ReadError("'chip' must be a sequence of chip entries, not a map");
        std::size_t index = 0;
        for (const auto& item : chips) {
            const YAML::Node entry = item;
            if (!entry.IsMap()) throw ReadError(log::Format("chip entry %zu is not a map", index));
            const YAML::Node id = entry[c_yaml_id_TAG];
            if (!id.IsDefined()) throw ReadError(log::Format("chip entry %zu has no 'id'", index));
            std::string signature;
            try {
                signature = id.as<std::string>();
            } catch (const std::exception& e) {
                throw ReadError(log::Format("'id' of chip entry %zu: %s", index, e.what()));
            }
            // The signature is the map key, so a second entry with the same 'id' is not added and
            // the load fails rather than merging the two chips.
            auto [chip_it, chip_added] = chips_.try_emplace(signature);
            if (!chip_added) {
                VELK_LOG_ERROR("Cannot insert chip signature '%s' into database.", signature.c_str());
                loaded_ = false;
                return;
            }
            KeyTable& table = chip_it->second;
            for (const auto& [key, type] : ChipKeyScheme()) {
                // The slot is created before the value is read. A key that the file lacks
                // therefore stays in the table with an empty value, where a later check can find
                // it.
                auto [key_it, key_added] = table.try_emplace(key);
                if (!key_added) {
                    VELK_LOG_ERROR("Cannot insert chip value '%s' for chip '%s' into database.", key.c_str(),
                                   signature.c_str());
                    loaded_ = false;
                    return;
                }
                try {
                    switch (type) {
                        case KeyType::Int: LoadValue<std::int32_t>(entry, key, key_it->second); break;
                        case KeyType::Double: LoadValue<double>(entry, key, key_it->second); break;
                        case KeyType::Bytes:
                            if (key == c_yaml_matrix_TAG) LoadMatrix(entry, key_it->second);
                            break;
                        case KeyType::Bool:
                        case KeyType::String: break;
                    }
                } catch (const std::exception& e) {
                    throw ReadError(log::Format("key '%s' of chip '%s': %s", key.c_str(), signature.c_str(), e.what()));
                }
            }
            ++index;
        }
    }
    // Computed values are filled in before Finish runs the base check, so a key such as "THL" need
    // not be in the file.
    if (loaded_) loaded_ = ComputeVirtualValues();
}

// Looks in 'params' first and then in 'dacs'; the first section that has the key wins, even if
// both have it. With the key in neither, value stays as it was. A value that cannot be converted
// to T throws, and LoadChipValues adds the context.
template <typename T>
void BulletLoader::LoadValue(const YAML::Node& chip, const std::string& key, ConfigValue& value) {
    static constexpr std::array<const char*, 2> sections_to_search{c_yaml_params_TAG, c_yaml_dacs_TAG};
    for (const char* name : sections_to_search) {
        const YAML::Node section = chip[name];
        if (!section.IsDefined()) continue;
        const YAML::Node entry = section[key];
        if (!entry.IsDefined()) continue;
        value = entry.as<T>();
        return;
    }
}

// The template body is in this source file, so the types in use are instantiated here. A further
// value type needs its own line if another source file calls it.
template void BulletLoader::LoadValue<std::int32_t>(const YAML::Node&, const std::string&, ConfigValue&);
template void BulletLoader::LoadValue<double>(const YAML::Node&, const std::string&, ConfigValue&);

// Splits the text at white space and turns each piece into one byte. value is assigned only after
// the last piece was read, so a bad number leaves it unchanged.
void BulletLoader::LoadMatrix(const YAML::Node& chip, ConfigValue& value) {
    const YAML::Node node = chip[c_yaml_matrix_TAG];
    if (!node.IsDefined()) return;
    const std::string text = node.as<std::string>();
    std::vector<std::byte> bytes;
    // Room for 65536 values, to avoid repeated growth. It is no limit, and the count is not
    // checked in this method.
    bytes.reserve(65536);
    std::size_t pos = 0;
    // std::isspace is undefined for negative values, which a plain char can hold for non-ASCII
    // text, hence the cast.
    const auto is_space = [](char c) { return std::isspace(static_cast<unsigned char>(c)) != 0; };
    while (pos < text.size()) {
        while (pos < text.size() && is_space(text[pos]))
            ++pos;
        if (pos == text.size()) break;
        std::size_t end = pos;
        while (end < text.size() && !is_space(text[end]))
            ++end;
        const std::string piece = text.substr(pos, end - pos);
        int number = 0;
        try {
            number = std::stoi(piece, nullptr, 10);
        } catch (const std::exception&) {
            // bytes.size() is the zero-based position of the failing value: for "1 abc 3" one byte
            // is stored, so the message says value 1. The quoted text is cut to 32 characters.
            throw ReadError(log::Format("value %zu ('%.32s') is not a number in the int range", bytes.size(),
                                        piece.c_str()));
        }
        // Keeps the low eight bits: 255 becomes 0xFF, 256 becomes 0x00 and -1 becomes 0xFF.
        bytes.push_back(static_cast<std::byte>(static_cast<std::uint8_t>(number)));
        pos = end;
    }
    value = std::move(bytes);
}

}  // namespace velk::configuration::impl
