#pragma once

// Chip configuration files in YAML:
//
//   chip:
//     - id: <signature>
//       params: { <key>: <value>, ... }
//       dacs:   { <key>: <value>, ... }
//       matrix: "<one decimal integer per pixel, separated by white space>"

#include <string>

#include "impl/base_loader.hpp"

namespace YAML {
class Node;
}

namespace velk::configuration::impl {

inline constexpr const char* c_yaml_chip_TAG = "chip";
inline constexpr const char* c_yaml_id_TAG = "id";
inline constexpr const char* c_yaml_params_TAG = "params";
inline constexpr const char* c_yaml_dacs_TAG = "dacs";
inline constexpr const char* c_yaml_matrix_TAG = "matrix";

class BulletLoader : public BaseLoader {
public:
    // Accepts only the extensions ".yml" and ".yaml".
    bool LoadFromFile(const std::filesystem::path& path) override;
    bool LoadFromString(const std::string& text) override;
    // Absolute path of the last file with an accepted extension; empty if none.
    std::string GetConfigurationSource() const override;
    // The result of the last load.
    bool IsLoaded() const override;

protected:
    // These throw for input of the wrong form; the loads catch and report it.
    void LoadChipValues(const YAML::Node& root);
    template <typename T>
    void LoadValue(const YAML::Node& chip, const std::string& key, ConfigValue& value);
    void LoadMatrix(const YAML::Node& chip, ConfigValue& value);

private:
    bool Finish();

    std::string source_;
    bool loaded_ = false;
};

}  // namespace velk::configuration::impl
