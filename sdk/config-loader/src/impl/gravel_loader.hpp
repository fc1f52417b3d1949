#pragma once

// Chip configuration files in XML:
//
//   <xml>
//     <Settings> <device key>value</device key> ... </Settings>      (optional)
//     <Layout/> <Parameters/> <Info/>                                  (ignored)
//     <signature> <key>value</key> ... <BinaryPixelCfg>base64</BinaryPixelCfg> </signature>
//     ...
//   </xml>

#include <string>

#include "impl/base_loader.hpp"

namespace pugi {
class xml_document;
class xml_node;
}  // namespace pugi

namespace velk::configuration::impl {

class GravelLoader : public BaseLoader {
public:
    bool LoadFromFile(const std::filesystem::path& path) override;
    bool LoadFromString(const std::string& text) override;
    // Absolute path of the last file that parsed as XML; empty if none.
    std::string GetConfigurationSource() const override;
    // The result of the last load.
    bool IsLoaded() const override;

protected:
    bool ProcessXml(const pugi::xml_document& document);
    void LoadDeviceKeys(const pugi::xml_node& settings);
    void LoadChipKeys(const pugi::xml_node& chip);

    // Each reads the first child element named `key` of `parent`; without one `value` is left as is.
    void LoadBool(const pugi::xml_node& parent, const std::string& key, ConfigValue& value);
    void LoadInt(const pugi::xml_node& parent, const std::string& key, ConfigValue& value);
    void LoadDouble(const pugi::xml_node& parent, const std::string& key, ConfigValue& value);
    void LoadString(const pugi::xml_node& parent, const std::string& key, ConfigValue& value);
    void LoadMatrix(const pugi::xml_node& chip, ConfigValue& value);

    static bool HasChildTag(const pugi::xml_node& parent, const std::string& name);

private:
    std::string source_;
    bool loaded_ = false;
};

}  // namespace velk::configuration::impl
