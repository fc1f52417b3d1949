/*
 * Tests ConfigData from the outside, with fixture files, short texts and files written on the
 * spot. Construction tries the dialects in a fixed order until one accepts the input, and the
 * tests follow that search through the captured log. Beyond the loaded values they pin down the
 * results of failed lookups, the behaviour of an object without a loader, and the effect of moves.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <optional>
#include <string>
#include <vector>

#include "test_util.hpp"
#include "velk/configuration/config_data.hpp"

namespace velk::configuration::test {
namespace {

// The order is significant: it is the order in which the loaders are tried, and the expected lists
// of failed attempts are cut from this array.
const char* const kTypes[] = {"tpx1_yaml", "tpx2_xml", "tpx2_yaml", "tpx3_xml"};

// Lets the tests compare signatures and keys without depending on the order in which ConfigData
// returns them.
std::vector<std::string> Sorted(std::vector<std::string> v) {
    std::sort(v.begin(), v.end());
    return v;
}

// The loaders that were tried, in order, and the one selected ("" when none).
struct Attempts {
    std::vector<std::string> failed;
    std::string selected;
};

// Rebuilds the search from the log by comparing whole lines, so a change in the wording of either
// message empties the result and fails the tests that use it.
Attempts ReadAttempts(LogCapture& log) {
    Attempts a;
    for (const auto& line : log.Lines()) {
        for (const char* type : kTypes) {
            if (line.text == std::string("Parser of type '") + type + "' cannot parse input file.")
                a.failed.push_back(type);
            if (line.text == std::string("Parser of type '") + type + "' will be used for configuration file.")
                a.selected = type;
        }
    }
    return a;
}

// Each fixture holds two chips and is loaded twice, once by path and once as text. The text form
// has no file extension to go by, yet must end with the same dialect and the same failed attempts.
// The signature "17" checks that an id made of digits is kept as a string.
TEST(ConfigData, CompleteFixturesFromFileAndText) {
    struct Case {
        std::string file;
        std::string type;
        std::vector<std::string> chips;  // sorted; the first of the file has the pattern matrix
        std::string pattern_chip;
    };
    const Case cases[] = {
        {"tpx1_complete.yml", "tpx1_yaml", {"C07-W0123", "E05-W0456"}, "C07-W0123"},
        {"tpx2_complete.xml", "tpx2_xml", {"C07-W0123", "E05-W0456"}, "C07-W0123"},
        {"tpx2_complete.yaml", "tpx2_yaml", {"17", "C07-W0123"}, "C07-W0123"},
        {"tpx3_complete.xml", "tpx3_xml", {"H07-W0012", "J07-W0012"}, "H07-W0012"},
    };
    for (const auto& c : cases) {
        for (const bool from_file : {true, false}) {
            LogCapture log;
            const ConfigData data = from_file ? ConfigData(Fixture(c.file)) : ConfigData(ReadFixture(c.file));
            ASSERT_TRUE(data.IsValid()) << c.file << log.Dump();
            EXPECT_TRUE(data.IsImplValid());
            EXPECT_EQ(data.GetConfigurationType(), c.type);
            EXPECT_EQ(data.GetChipCount(), 2);
            EXPECT_EQ(Sorted(data.GetChipSignatures()), c.chips);
            // The loaders before the selected one were tried, in the fixed order, and failed.
            const Attempts attempts = ReadAttempts(log);
            // The position of the type is also the number of loaders that must have failed before
            // it. For "tpx2_yaml" it is 2, so "tpx1_yaml" and "tpx2_xml" are expected.
            const auto pos = std::find(std::begin(kTypes), std::end(kTypes), c.type) - std::begin(kTypes);
            EXPECT_EQ(attempts.failed, std::vector<std::string>(std::begin(kTypes), std::begin(kTypes) + pos))
                << c.file;
            EXPECT_EQ(attempts.selected, c.type);
            const auto* matrix = As<std::vector<std::byte>>(data.GetChipValue(c.pattern_chip, "matrix"));
            ASSERT_NE(matrix, nullptr) << c.file;
            // Compared inside EXPECT_TRUE so that a mismatch does not print the matrices.
            EXPECT_TRUE(*matrix == PatternMatrix()) << c.file;
        }
    }
}

// Checks values of several types, then lookups that find nothing. Those return a reference to the
// shared c_empty, so the tests compare addresses: an equal but separate empty value would not do.
TEST(ConfigData, Lookups) {
    LogCapture log;
    const ConfigData data(Fixture("tpx2_complete.xml"));
    ASSERT_TRUE(data.IsValid());
    EXPECT_EQ(data.GetChipValue("C07-W0123", "THLCoarse"), ConfigValue(std::int32_t{7}));
    EXPECT_EQ(data.GetChipValue("C07-W0123", "ThresholdCalibCoeffA"), ConfigValue(12.5));
    EXPECT_EQ(data.GetChipValue("E05-W0456", "Polarity"), ConfigValue(false));
    EXPECT_EQ(data.GetDeviceValue("Bias"), ConfigValue(std::int32_t{100}));
    // The references live with the object.
    const ConfigValue& ref = data.GetChipValue("C07-W0123", "SensorType");
    EXPECT_EQ(&ref, &data.GetChipValue("C07-W0123", "SensorType"));
    EXPECT_EQ(ref, ConfigValue(std::string("Si")));

    log.Clear();
    // Signatures and keys are matched with case, so the lower-case forms are unknown. The log
    // gives them back as they were asked for.
    EXPECT_EQ(&data.GetChipValue("c07-w0123", "THLCoarse"), &c_empty);
    EXPECT_TRUE(log.Has(log::kInfo, "Configuration doesn't contain chip key 'THLCoarse' for chip c07-w0123."));
    EXPECT_EQ(&data.GetChipValue("C07-W0123", "thlcoarse"), &c_empty);
    EXPECT_TRUE(log.Has(log::kInfo, "Configuration doesn't contain chip key 'thlcoarse' for chip C07-W0123."));
    // "Polarity" is a chip key in this dialect; device keys are looked up separately and do not
    // include it.
    EXPECT_EQ(&data.GetDeviceValue("Polarity"), &c_empty);
    EXPECT_TRUE(log.Has(log::kInfo, "Key 'Polarity' does not exist in configuration."));

    EXPECT_EQ(Sorted(data.GetDeviceKeys()), (std::vector<std::string>{"Bias", "SensorRefreshEnabled"}));
    // 27 keys shared with the YAML dialect plus the four that Tpx2XmlScheme adds.
    EXPECT_EQ(data.GetChipKeys().size(), 31u);
    log.Clear();
    EXPECT_TRUE(data.GetDacKeys().empty());
    EXPECT_TRUE(log.Has(log::kWarning, "GetDacKeys not yet implemented."));

    // An index refers to the same order as the list from GetChipSignatures, whatever that order
    // is.
    const auto signatures = data.GetChipSignatures();
    EXPECT_EQ(data.GetChipSignature(0), signatures[0]);
    EXPECT_EQ(data.GetChipSignature(1), signatures[1]);
    log.Clear();
    // The count is the first index past the end: with two chips, index 2 gives an empty string and
    // an error line.
    EXPECT_EQ(data.GetChipSignature(static_cast<std::size_t>(data.GetChipCount())), "");
    EXPECT_TRUE(log.Has(log::kError, "Missing chip signature, chip count: 2, expected index: 2"));
}

// Each fixture must be refused by all four loaders, and the log must hold the reason from the
// loader it was made for. Other loaders add their own lines, so the cases name only the lines that
// matter.
TEST(ConfigData, BrokenFixtures) {
    struct Case {
        std::string file;
        std::vector<std::pair<int, std::string>> lines;  // each must appear (text prefix)
    };
    const int E = log::kError, D = log::kDebug;
    // In the wrong-size case the text has 65536 characters, which can decode to at most 65536 / 4
    // * 3 = 49152 bytes, short of a full matrix.
    const Case cases[] = {
        {"broken/tpx1_missing_key.yml",
         {{D, "Key 'Vcas' for chip 'C07-W0123' was not loaded from configuration file."}}},
        {"broken/tpx1_wrong_type.yml",
         {{D, "Configuration file parsing failed: "}, {D, "key 'FBK' of chip 'C07-W0123'"}}},
        {"broken/tpx1_bad_matrix.yml", {{D, "key 'matrix' of chip 'C07-W0123': value 1 ('abc')"}}},
        {"broken/tpx1_duplicate_chip.yml", {{E, "Cannot insert chip signature 'C07-W0123' into database."}}},
        {"broken/tpx1_no_thlcoarse.yml", {{D, "Key 'THLCoarse' for chip 'C07-W0123' was not loaded"}}},
        {"broken/yaml_scalar_root.yml", {{D, "Configuration file parsing failed: "}}},
        {"broken/tpx2_missing_key.yaml", {{D, "Key 'BiasRes' for chip 'C07-W0123' was not loaded"}}},
        {"broken/tpx2_wrong_type.yaml", {{D, "key 'ThresholdCalibCoeffA' of chip 'C07-W0123'"}}},
        {"broken/tpx2_missing_key.xml", {{D, "Key 'ThresholdCoarseStep' for chip 'C07-W0123' was not loaded"}}},
        {"broken/tpx2_wrong_type.xml", {{D, "Value 'abc' of key 'THLFine' in 'C07-W0123' is not an integer"}}},
        {"broken/tpx2_wrapped_base64.xml",
         {{E, "Base64 decoding has failed."}, {D, "'BinaryPixelCfg' of chip 'C07-W0123'"}}},
        {"broken/tpx2_second_settings.xml", {{E, "Cannot insert key '"}}},
        {"broken/tpx3_missing_key.xml",
         {{D, "Key 'twc' for chip 'H07-W0012' was not loaded from configuration file."}}},
        {"broken/tpx3_bad_base64.xml", {{E, "Base64 decoding has failed."}}},
        {"broken/tpx3_wrong_size.xml", {{E, "Base64 decoding has failed."}, {D, "(65536 characters)"}}},
        {"broken/tpx3_duplicate_chip.xml", {{E, "Cannot insert chip signature 'H07-W0012' into database."}}},
        {"broken/xml_not_well_formed.xml", {{D, "Cannot parse file '"}}},
    };
    for (const auto& c : cases) {
        LogCapture log;
        const ConfigData data(Fixture(c.file));
        EXPECT_FALSE(data.IsValid()) << c.file;
        // Every dialect appears once and in order, which shows that the search went to the end
        // without skipping one.
        EXPECT_EQ(ReadAttempts(log).failed, std::vector<std::string>(std::begin(kTypes), std::end(kTypes))) << c.file;
        EXPECT_TRUE(log.Contains("No parser accepts the chip configuration file '" + Fixture(c.file).string() + "'."));
        for (const auto& expected : c.lines) {
            const auto lines = log.Lines();
            // The verbosity must match exactly, but the text may stand anywhere in the line. The
            // wrong-type case needs this, because the key is named after the file path in the same
            // message.
            EXPECT_TRUE(std::any_of(lines.begin(), lines.end(),
                                    [&expected](const LogCapture::Line& l) {
                                        return l.verbosity == expected.first &&
                                               l.text.find(expected.second) != std::string::npos;
                                    }))
                << c.file << ": " << expected.second << "\n"
                << log.Dump();
        }
        // The same text given directly fails the same way.
        EXPECT_FALSE(ConfigData(ReadFixture(c.file)).IsValid()) << c.file;
    }
}

// The text is a plain YAML scalar and not XML, so no loader takes it. The object can still be
// used: its methods return empty values or -1 and log an error instead of throwing.
TEST(ConfigData, InvalidConfiguration) {
    LogCapture log;
    const ConfigData data(std::string("not a configuration"));
    ASSERT_FALSE(data.IsValid());
    EXPECT_FALSE(data.IsImplValid());
    // Drops the lines from construction, so that the check below proves that asking for the type
    // of an invalid object logs nothing.
    log.Clear();
    EXPECT_EQ(data.GetConfigurationType(), "");
    EXPECT_TRUE(log.Lines().empty());
    const std::string invalid = "Operation failed, config loader is in invalid state.";
    EXPECT_EQ(data.GetChipCount(), -1);
    EXPECT_TRUE(log.Has(log::kError, invalid));
    log.Clear();
    EXPECT_EQ(&data.GetChipValue("C", "matrix"), &c_empty);
    EXPECT_TRUE(log.Has(log::kError, invalid));
    log.Clear();
    EXPECT_EQ(&data.GetDeviceValue("Bias"), &c_empty);
    EXPECT_TRUE(log.Has(log::kError, invalid));
    log.Clear();
    EXPECT_EQ(data.GetChipSignature(0), "");
    EXPECT_TRUE(data.GetChipSignatures().empty());
    EXPECT_TRUE(data.GetChipKeys().empty());
    EXPECT_TRUE(data.GetDeviceKeys().empty());
    // The log was cleared before the four calls above, so each must have written exactly one line.
    EXPECT_EQ(log.Lines().size(), 4u);
}

// A configuration without chips is valid. As there are no chip keys to tell the dialects apart,
// the first loader that accepts the form of the input is selected.
TEST(ConfigData, ZeroChipConfigurations) {
    // The process id keeps test runs that overlap on one machine out of each other's directory.
    const auto dir = std::filesystem::temp_directory_path() / ("velk_cfg_data_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    // Opening and closing the stream creates a file of zero length.
    std::ofstream(dir / "empty.yml").close();
    std::ofstream(dir / "nothing.xml") << "<?xml version=\"1.0\"?>\n<xml>\n  <Info/>\n</xml>\n";
    std::ofstream(dir / "tpx3_settings.xml")
        << "<xml><Settings><SensorRefreshEnabled>true</SensorRefreshEnabled></Settings></xml>";
    // The empty file is a null YAML document, which the first loader accepts. An .xml file is
    // refused by the YAML loaders for its extension, so the Info-only file goes to tpx2_xml, the
    // first XML dialect. The settings file has no "Bias", which tpx2_xml requires, so the search
    // goes on to tpx3_xml.
    const std::pair<std::string, std::string> cases[] = {{"empty.yml", "tpx1_yaml"},
                                                         {"nothing.xml", "tpx2_xml"},
                                                         {"tpx3_settings.xml", "tpx3_xml"}};
    for (const auto& [name, type] : cases) {
        LogCapture log;
        const ConfigData data(dir / name);
        ASSERT_TRUE(data.IsValid()) << name << log.Dump();
        EXPECT_EQ(data.GetConfigurationType(), type);
        EXPECT_EQ(data.GetChipCount(), 0);
        EXPECT_EQ(data.GetChipSignature(0), "");
    }
    std::filesystem::remove_all(dir);
}

// Move construction leaves the source invalid but usable, while move assignment exchanges the two
// objects. The steps build on each other, so their order matters.
TEST(ConfigData, Moves) {
    LogCapture log;
    ConfigData a(Fixture("tpx3_complete.xml"));
    ConfigData moved(std::move(a));
    EXPECT_TRUE(moved.IsValid());
    EXPECT_EQ(moved.GetConfigurationType(), "tpx3_xml");
    EXPECT_FALSE(a.IsValid());  // NOLINT(bugprone-use-after-move)
    EXPECT_EQ(a.GetChipCount(), -1);
    EXPECT_EQ(&a.GetChipValue("H07-W0012", "twc"), &c_empty);
    EXPECT_TRUE(log.Has(log::kError, "Operation failed, config loader is in invalid state."));
    EXPECT_EQ(a.GetConfigurationType(), "");

    ConfigData b(Fixture("tpx1_complete.yml"));
    b = std::move(moved);
    EXPECT_EQ(b.GetConfigurationType(), "tpx3_xml");
    // The old content of b is now in moved, which shows the exchange.
    EXPECT_EQ(moved.GetConfigurationType(), "tpx1_yaml");  // NOLINT(bugprone-use-after-move)
    // a has been invalid since the first move, so the exchange makes b invalid and gives a the
    // tpx3 configuration back.
    b = std::move(a);
    EXPECT_FALSE(b.IsValid());
    EXPECT_TRUE(a.IsValid());  // NOLINT(bugprone-use-after-move)

    std::optional<ConfigData> opt;
    opt.emplace(Fixture("tpx2_complete.yaml"));
    const ConfigData taken(std::move(*opt));
    // Destroys the source before the value is read, which shows that the new object does not
    // depend on the one it was moved from.
    opt.reset();
    EXPECT_EQ(taken.GetChipValue("17", "Threshold"), ConfigValue(std::int32_t{900}));
}

}  // namespace
}  // namespace velk::configuration::test
