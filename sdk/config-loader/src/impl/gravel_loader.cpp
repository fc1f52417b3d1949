/*
 * Reads XML chip configuration into device_ and chips_, the tables held by the base class. Both
 * loads parse the input into a document and pass it to ProcessXml, which sends Settings to
 * LoadDeviceKeys and chip elements to LoadChipKeys. These create a slot for each key of the scheme
 * and call the reader for its type. The readers report failure by clearing loaded_ instead of
 * throwing, so the loops test that flag and stop early. Computed values and the base class's check
 * come last.
 */
#include "impl/gravel_loader.hpp"

#include <pugixml.hpp>

#include <algorithm>
#include <cstring>
#include <sstream>
#include <stdexcept>
#include <system_error>

#include "impl/base64.hpp"
#include "velk/log.hpp"

namespace velk::configuration::impl {

namespace {

// Bytes in a decoded pixel matrix; LoadMatrix accepts no other size.
constexpr std::size_t kMatrixSize = 65536;
// The matrix has one name in the file and another in the key tables: the element kMatrixTag is
// stored under the key kMatrixKey.
constexpr const char* kMatrixTag = "BinaryPixelCfg";
constexpr const char* kMatrixKey = "matrix";
constexpr const char* kSettingsTag = "Settings";
// Longest part of an input text quoted in a log line.
constexpr int kQuoteLimit = 256;

// Compares names with case and skips nodes that are not elements. With no match it returns a null
// node, on which pugixml calls are harmless: text().get() gives "", which ValueText relies on.
pugi::xml_node FirstChildElement(const pugi::xml_node& parent, const char* name) {
    for (pugi::xml_node child = parent.first_child(); child; child = child.next_sibling())
        if (child.type() == pugi::node_element && std::strcmp(child.name(), name) == 0) return child;
    return {};
}

// The first text or CDATA child of the element, or the empty text.
const char* ValueText(const pugi::xml_node& parent, const std::string& key) {
    return FirstChildElement(parent, key.c_str()).text().get();
}

// Keeps a log line short when the input is a whole document: a text of 300 characters is cut to
// its first 256 and "..." is added.
std::string Quote(std::string_view text) {
    if (text.size() <= static_cast<std::size_t>(kQuoteLimit)) return std::string(text);
    return std::string(text.substr(0, kQuoteLimit)) + "...";
}

}  // namespace

bool GravelLoader::LoadFromFile(const std::filesystem::path& path) {
    loaded_ = true;
    pugi::xml_document document;
    const pugi::xml_parse_result result = document.load_file(path.c_str(), pugi::parse_default, pugi::encoding_auto);
    if (!result) {
        VELK_LOG_DEBUG("Cannot parse file '%s': %s", path.c_str(), result.description());
        loaded_ = false;
        return false;
    }
    std::error_code ec;
    const auto absolute = std::filesystem::absolute(path, ec);
    // Set only after the file has parsed, so a file that is not well-formed leaves the earlier
    // source in place.
    source_ = ec ? path.string() : absolute.string();
    return ProcessXml(document);
}

bool GravelLoader::LoadFromString(const std::string& text) {
    loaded_ = true;
    // The text ends at its first NUL, if it has one. find returns npos otherwise, which is larger
    // than any size, so min then picks the full length. "<xml/>" followed by a NUL and more text
    // is parsed as six characters.
    const std::size_t length = std::min(text.find('\0'), text.size());
    pugi::xml_document document;
    const pugi::xml_parse_result result =
        document.load_buffer(text.data(), length, pugi::parse_default, pugi::encoding_utf8);
    if (!result) {
        VELK_LOG_DEBUG("Cannot parse content '%s': %s", Quote(std::string_view(text.data(), length)).c_str(),
                       result.description());
        loaded_ = false;
        return false;
    }
    return ProcessXml(document);
}

std::string GravelLoader::GetConfigurationSource() const { return source_; }

bool GravelLoader::IsLoaded() const { return loaded_; }

bool GravelLoader::HasChildTag(const pugi::xml_node& parent, const std::string& name) {
    return static_cast<bool>(FirstChildElement(parent, name.c_str()));
}

// Takes the children of the root in document order and stops at the first one that fails. Any name
// other than Settings and the three skipped ones is taken as a chip signature.
bool GravelLoader::ProcessXml(const pugi::xml_document& document) {
    const pugi::xml_node root = FirstChildElement(document, "xml");
    for (pugi::xml_node node = root.first_child(); node; node = node.next_sibling()) {
        const std::string_view name = node.name();
        if (name == "Layout" || name == "Parameters" || name == "Info") continue;
        if (name == kSettingsTag)
            LoadDeviceKeys(node);
        else
            LoadChipKeys(node);
        if (!loaded_) return false;
    }
    // Must precede the base check, which has to see computed values as well as loaded ones.
    loaded_ = ComputeVirtualValues();
    if (loaded_) loaded_ = BaseLoader::IsLoaded();
    return loaded_;
}

// Creates the device slots and fills them from the Settings element. A key without an element
// keeps an empty slot. Without a Settings element this never runs and no device keys exist.
void GravelLoader::LoadDeviceKeys(const pugi::xml_node& settings) {
    for (const auto& [key, type] : DeviceKeyScheme()) {
        if (!loaded_) return;
        // A second Settings element finds the keys of the first already present, so it fails here
        // instead of overwriting them.
        auto [it, added] = device_.try_emplace(key);
        if (!added) {
            VELK_LOG_ERROR("Cannot insert key '%s' into database.", key.c_str());
            loaded_ = false;
            return;
        }
        switch (type) {
            case KeyType::Int: LoadInt(settings, key, it->second); break;
            case KeyType::Bool: LoadBool(settings, key, it->second); break;
            default:
                VELK_LOG_ERROR("Unsupported device parameter: '%s' of type %s.", key.c_str(), ToString(type));
                loaded_ = false;
                break;
        }
    }
}

// The element name is the chip signature, so two elements with the same name are a duplicate and
// fail the load.
void GravelLoader::LoadChipKeys(const pugi::xml_node& chip) {
    const std::string signature = chip.name();
    auto [chip_it, chip_added] = chips_.try_emplace(signature);
    if (!chip_added) {
        VELK_LOG_ERROR("Cannot insert chip signature '%s' into database.", signature.c_str());
        loaded_ = false;
        return;
    }
    KeyTable& table = chip_it->second;
    for (const auto& [key, type] : ChipKeyScheme()) {
        // The readers signal a bad value only through loaded_; this test ends the loop before the
        // next key is tried.
        if (!loaded_) return;
        auto [it, added] = table.try_emplace(key);
        if (!added) {
            VELK_LOG_ERROR("Cannot insert key '%s' for chip '%s' into database.", key.c_str(), signature.c_str());
            loaded_ = false;
            return;
        }
        switch (type) {
            case KeyType::Bool: LoadBool(chip, key, it->second); break;
            case KeyType::Int: LoadInt(chip, key, it->second); break;
            case KeyType::String: LoadString(chip, key, it->second); break;
            case KeyType::Double: LoadDouble(chip, key, it->second); break;
            case KeyType::Bytes:
                // The matrix is the one Bytes key with a reader. Any other falls through to the
                // error, so adding such a key to a scheme needs code here as well.
                if (key == kMatrixKey) {
                    LoadMatrix(chip, it->second);
                    break;
                }
                [[fallthrough]];
            default:
                VELK_LOG_ERROR("Unsupported chip parameter: '%s', of type: '%s' for chip '%s'", key.c_str(),
                               ToString(type), signature.c_str());
                loaded_ = false;
                break;
        }
    }
}

// Reads the words "true" and "false". When extraction fails, as for "1" or an empty element, the
// stored value is false and loaded_ is not touched.
void GravelLoader::LoadBool(const pugi::xml_node& parent, const std::string& key, ConfigValue& value) {
    if (!HasChildTag(parent, key)) return;
    std::istringstream stream(ValueText(parent, key));
    bool flag = false;
    stream >> std::boolalpha >> flag;
    value = flag;
}

// A missing element and an empty one differ: the first leaves the slot empty for the later check,
// while the second gives "" to std::stoi, which throws and fails the load at once. Numbers outside
// the int range throw too.
void GravelLoader::LoadInt(const pugi::xml_node& parent, const std::string& key, ConfigValue& value) {
    if (!HasChildTag(parent, key)) return;
    const char* text = ValueText(parent, key);
    try {
        value = static_cast<std::int32_t>(std::stoi(text, nullptr, 10));
    } catch (const std::exception&) {
        VELK_LOG_DEBUG("Value '%s' of key '%s' in '%s' is not an integer in the int range.", Quote(text).c_str(),
                       key.c_str(), parent.name());
        loaded_ = false;
    }
}

// Follows LoadInt, with std::stod: "12.5" is stored as 12.5, while "abc" or a number too large for
// a double fails the load.
void GravelLoader::LoadDouble(const pugi::xml_node& parent, const std::string& key, ConfigValue& value) {
    if (!HasChildTag(parent, key)) return;
    const char* text = ValueText(parent, key);
    try {
        value = std::stod(text);
    } catch (const std::exception&) {
        VELK_LOG_DEBUG("Value '%s' of key '%s' in '%s' is not a number in the double range.", Quote(text).c_str(),
                       key.c_str(), parent.name());
        loaded_ = false;
    }
}

// An element without text stores an empty string, which still counts as a string value, unlike a
// slot that was never set.
void GravelLoader::LoadString(const pugi::xml_node& parent, const std::string& key, ConfigValue& value) {
    if (!HasChildTag(parent, key)) return;
    value = std::string(ValueText(parent, key));
}

// Unlike the other readers, this one fails at once when its element is missing. value is assigned
// only after a complete decode.
void GravelLoader::LoadMatrix(const pugi::xml_node& chip, ConfigValue& value) {
    const pugi::xml_node node = FirstChildElement(chip, kMatrixTag);
    if (!node) {
        VELK_LOG_DEBUG("Chip '%s' has no element '%s'.", chip.name(), kMatrixTag);
        VELK_LOG_ERROR("Cannot obtain pixel matrix from configuration matrix");
        loaded_ = false;
        return;
    }
    // The buffer has exactly the required size. Base64Decode refuses text that would need more
    // room, and the comparison with kMatrixSize catches text that gives less. A full matrix takes
    // 87384 characters: 21845 groups of three bytes and a padded one for the last byte.
    std::vector<std::byte> bytes(kMatrixSize);
    const std::string_view text = node.text().get();
    const auto decoded = Base64Decode(text, bytes);
    if (!decoded || *decoded != kMatrixSize) {
        VELK_LOG_DEBUG("'%s' of chip '%s' is not strict base64 of %zu bytes (%zu characters).", kMatrixTag, chip.name(),
                       kMatrixSize, text.size());
        VELK_LOG_ERROR("Base64 decoding has failed.");
        loaded_ = false;
        return;
    }
    value = std::move(bytes);
}

}  // namespace velk::configuration::impl
