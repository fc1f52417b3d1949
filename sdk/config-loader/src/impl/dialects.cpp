/*
 * Defines what sets the four dialects apart: a type name, the chip keys with their value types,
 * and the device keys. The loading code of the base classes walks these schemes, creates a slot
 * for each key and picks the reader by its type, so a change to a table changes which files are
 * accepted. The chip tables are built once, on first use, and handed out as copies. One dialect
 * also computes a value from two loaded ones.
 */
#include "impl/dialects.hpp"

#include <cstdint>
#include <limits>

#include "velk/log.hpp"

namespace velk::configuration::impl {

namespace {

using enum KeyType;

// Key names are compared exactly, including case, so each spelling is part of the file format:
// this dialect has "FBK" where Tpx3Scheme has "Fbk". A listed key that ends up without a value
// makes the load fail.
const KeyScheme& Tpx1Scheme() {
    static const KeyScheme scheme{
        {"FBK", Int},      {"THLCoarse", Int}, {"THLFine", Int},     {"Ikrum", Int},       {"Disc", Int}, {"THS", Int},
        {"GND", Int},      {"Preamp", Int},    {"BuffAnalogA", Int}, {"BuffAnalogB", Int}, {"Hist", Int}, {"Vcas", Int},
        {"BiasLVDS", Int}, {"RefLVDS", Int},   {"THL", Int},         {"A", Double},        {"B", Double}, {"W", Double},
        {"T", Double},     {"MinTHL", Double}, {"matrix", Bytes},
    };
    return scheme;
}

// Shared by both tpx2 dialects, since Tpx2XmlScheme starts from a copy of it; a key added here is
// then required in the XML files too. Types belong to the dialect: "Threshold" is an Int here but
// a Double in Tpx3Scheme.
const KeyScheme& Tpx2YamlScheme() {
    static const KeyScheme scheme{
        {"PreampOn", Int},
        {"PreamOff", Int},
        {"LSOn", Int},
        {"LSOff", Int},
        {"CascPreamp", Int},
        {"FBK", Int},
        {"Threshold", Int},
        {"THLCoarse", Int},
        {"THLFine", Int},
        {"Ikrum", Int},
        {"DiscPMOS", Int},
        {"DiscNMOS", Int},
        {"Disc", Int},
        {"THS", Int},
        {"GND", Int},
        {"TpCoarse", Int},
        {"TpFine", Int},
        {"BiasSLSVS", Int},
        {"VcmSLVS", Int},
        {"BiasRes", Int},
        {"ThresholdCoarseStep", Int},
        {"ThresholdCalibCoeffA", Double},
        {"ThresholdCalibCoeffB", Double},
        {"ThresholdCalibCoeffC", Double},
        {"ThresholdCalibCoeffT", Double},
        {"MinThreshold", Double},
        {"matrix", Bytes},
    };
    return scheme;
}

const KeyScheme& Tpx2XmlScheme() {
    // Copies the 27 YAML keys and adds four, which gives 31. The YAML loader reads neither Bool
    // nor String values, so keys of those types belong in the XML schemes.
    static const KeyScheme scheme = [] {
        KeyScheme s = Tpx2YamlScheme();
        s.emplace("Polarity", Bool);
        s.emplace("SensorType", String);
        s.emplace("SensorThickness", Int);
        s.emplace("SensorPitch", Int);
        return s;
    }();
    return scheme;
}

const KeyScheme& Tpx3Scheme() {
    static const KeyScheme scheme{
        {"Polarity", Bool},
        {"SensorType", String},
        {"SensorThickness", Int},
        {"SensorPitch", Int},
        {"PreampOn", Int},
        {"PreampOff", Int},
        {"NCas", Int},
        {"Ikrum", Int},
        {"Fbk", Int},
        {"THLFine", Int},
        {"THLCoarse", Int},
        {"DiscS1On", Int},
        {"DiscS1Off", Int},
        {"DiscS2On", Int},
        {"DiscS2Off", Int},
        {"PixelDac", Int},
        {"TpBuffIn", Int},
        {"TpBuffOut", Int},
        {"TpCoarse", Int},
        {"TpFine", Int},
        {"CpPll", Int},
        {"PllVCntrl", Int},
        {"twc", Int},
        {"twd", Int},
        {"Threshold", Double},
        {"ThresholdCalibCoeffA", Double},
        {"ThresholdCalibCoeffB", Double},
        {"MinThreshold", Double},
        {"matrix", Bytes},
    };
    return scheme;
}

}  // namespace

// The type name is what callers see as the configuration type, and it appears in the log lines
// about parser selection, so the tests compare it literally.
std::string Tpx1Loader::ConfigurationType() const { return "tpx1_yaml"; }
KeyScheme Tpx1Loader::ChipKeyScheme() const { return Tpx1Scheme(); }
KeyScheme Tpx1Loader::DeviceKeyScheme() const { return {}; }

// Runs after the keys of all chips are read and stops at the first chip that fails; the loader
// then takes the false result as a failed load. With no chips it succeeds.
bool Tpx1Loader::ComputeVirtualValues() {
    for (auto& entry : chips_) {
        const std::string& chip = entry.first;
        KeyTable& keys = entry.second;
        // Gives null both for an absent key and for a slot that holds no integer, such as one left
        // empty because the file lacks the key.
        const auto int_value = [&keys](const char* key) -> const std::int32_t* {
            const auto it = keys.find(key);
            return it == keys.end() ? nullptr : std::get_if<std::int32_t>(&it->second);
        };
        const std::int32_t* coarse = int_value("THLCoarse");
        const std::int32_t* fine = int_value("THLFine");
        if (coarse == nullptr || fine == nullptr) {
            VELK_LOG_DEBUG("Key '%s' for chip '%s' was not loaded from configuration file.",
                           coarse == nullptr ? "THLCoarse" : "THLFine", chip.c_str());
            return false;
        }
        // Computed in 64 bits so that the range can be tested before narrowing. THLCoarse 7 and
        // THLFine 100 give 7 * 1024 + 100 = 7268. THLCoarse 2097151 with THLFine 1023 gives
        // 2147483647, the largest result accepted; one more is refused.
        const std::int64_t thl = std::int64_t{*coarse} * 1024 + *fine;
        if (thl < std::numeric_limits<std::int32_t>::min() || thl > std::numeric_limits<std::int32_t>::max()) {
            VELK_LOG_DEBUG("THL of chip '%s' is out of the int range (THLCoarse %d, THLFine %d).", chip.c_str(),
                           *coarse, *fine);
            return false;
        }
        // Replaces a "THL" read from the file, so the stored value agrees with its two parts.
        keys["THL"] = static_cast<std::int32_t>(thl);
    }
    return true;
}

std::string Tpx2Loader::ConfigurationType() const { return "tpx2_xml"; }
KeyScheme Tpx2Loader::ChipKeyScheme() const { return Tpx2XmlScheme(); }
// Used for the Settings element, and limited to Int and Bool because LoadDeviceKeys reads no other
// types. "Bias" separates this dialect from tpx3_xml: a Settings element without it fails here but
// can still load there.
KeyScheme Tpx2Loader::DeviceKeyScheme() const {
    return {{"Bias", KeyType::Int}, {"SensorRefreshEnabled", KeyType::Bool}};
}

std::string Tpx2LoaderYaml::ConfigurationType() const { return "tpx2_yaml"; }
KeyScheme Tpx2LoaderYaml::ChipKeyScheme() const { return Tpx2YamlScheme(); }
// Empty because the YAML loader has no step that reads device keys.
KeyScheme Tpx2LoaderYaml::DeviceKeyScheme() const { return {}; }

std::string Tpx3Loader::ConfigurationType() const { return "tpx3_xml"; }
KeyScheme Tpx3Loader::ChipKeyScheme() const { return Tpx3Scheme(); }
KeyScheme Tpx3Loader::DeviceKeyScheme() const { return {{"SensorRefreshEnabled", KeyType::Bool}}; }

}  // namespace velk::configuration::impl
