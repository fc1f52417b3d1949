/*
 * Checks the YAML loaders for values, sections, signatures, matrix texts and the computed THL,
 * with fixture files and with text built by Tpx1Chip. Most cases start from that complete chip
 * entry and replace, insert or cut a piece of its text, so its indentation and the order of its
 * lines matter to the tests. Results are read back through Value, and failures are told apart by
 * the log lines.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <string>

#include "impl/dialects.hpp"
#include "test_util.hpp"

namespace velk::configuration::test {
namespace {

using impl::Tpx1Loader;
using impl::Tpx2LoaderYaml;

// A complete "tpx1_yaml" chip entry; `dacs_extra` and `matrix` vary per test.
std::string Tpx1Chip(const std::string& id, const std::string& dacs_extra = "", const std::string& matrix = "1 2 3") {
    // The fourteen dacs and five params, with the matrix and the computed THL, make up the 21 keys
    // of the scheme. `id` is pasted in unquoted, so a caller can pass a quoted text, nothing or a
    // sequence. `dacs_extra` must be whole lines, indented by six blanks and ended by a newline.
    // The matrix has to stay last, because tests cut or replace the text from "    matrix:" to its
    // end.
    return "  - id: " + id +
           "\n"
           "    params: {A: 1.5, B: 2, W: 3, T: 4, MinTHL: 5}\n"
           "    dacs:\n"
           "      FBK: 1\n      THLCoarse: 2\n      THLFine: 3\n      Ikrum: 4\n      Disc: 5\n      THS: 6\n"
           "      GND: 7\n      Preamp: 8\n      BuffAnalogA: 9\n      BuffAnalogB: 10\n      Hist: 11\n"
           "      Vcas: 12\n      BiasLVDS: 13\n      RefLVDS: 14\n" +
           dacs_extra + "    matrix: \"" + matrix + "\"\n";
}

TEST(YamlLoader, CompleteTpx1Fixture) {
    LogCapture log;
    Tpx1Loader loader;
    ASSERT_TRUE(loader.LoadFromFile(Fixture("tpx1_complete.yml"))) << log.Dump();
    EXPECT_TRUE(loader.IsLoaded());
    EXPECT_EQ(loader.GetConfigurationSource(), Fixture("tpx1_complete.yml").string());
    ASSERT_EQ(loader.Chips().size(), 2u);
    for (const auto& [chip, keys] : loader.Chips())
        EXPECT_EQ(keys.size(), 21u) << chip;

    EXPECT_EQ(Value(loader, "C07-W0123", "FBK"), ConfigValue(std::int32_t{128}));
    EXPECT_EQ(Value(loader, "C07-W0123", "RefLVDS"), ConfigValue(std::int32_t{129}));
    EXPECT_EQ(Value(loader, "C07-W0123", "A"), ConfigValue(2.5));
    EXPECT_EQ(Value(loader, "C07-W0123", "B"), ConfigValue(-10.25));
    EXPECT_EQ(Value(loader, "C07-W0123", "T"), ConfigValue(1e-3));
    EXPECT_EQ(Value(loader, "C07-W0123", "MinTHL"), ConfigValue(100.0));  // an integer text for a double
    // THL is computed, whatever the file says (5).
    EXPECT_EQ(Value(loader, "C07-W0123", "THL"), ConfigValue(std::int32_t{7 * 1024 + 400}));
    EXPECT_EQ(Value(loader, "E05-W0456", "THL"), ConfigValue(std::int32_t{3172}));
    EXPECT_TRUE(Value(loader, "C07-W0123", "matrix") == ConfigValue(PatternMatrix()));
    EXPECT_TRUE(Value(loader, "E05-W0456", "matrix") == ConfigValue(std::vector<std::byte>(65536, std::byte{0x40})));
}

TEST(YamlLoader, CompleteTpx2Fixture) {
    LogCapture log;
    Tpx2LoaderYaml loader;
    ASSERT_TRUE(loader.LoadFromString(ReadFixture("tpx2_complete.yaml"))) << log.Dump();
    EXPECT_EQ(loader.GetConfigurationSource(), "");
    ASSERT_EQ(loader.Chips().size(), 2u);
    for (const auto& [chip, keys] : loader.Chips())
        EXPECT_EQ(keys.size(), 27u) << chip;
    EXPECT_EQ(Value(loader, "C07-W0123", "Threshold"), ConfigValue(std::int32_t{1200}));
    EXPECT_EQ(Value(loader, "C07-W0123", "ThresholdCoarseStep"), ConfigValue(std::int32_t{163}));
    EXPECT_EQ(Value(loader, "C07-W0123", "ThresholdCalibCoeffA"), ConfigValue(12.5));
    EXPECT_EQ(Value(loader, "C07-W0123", "BiasSLSVS"), ConfigValue(std::int32_t{140}));
    // "id: 17" is a YAML number; the signature is its text. Its Threshold stands in "dacs".
    EXPECT_EQ(Value(loader, "17", "Threshold"), ConfigValue(std::int32_t{900}));
    EXPECT_TRUE(Value(loader, "17", "matrix") == ConfigValue(std::vector<std::byte>(65536, std::byte{0x40})));
    // The "tpx1_yaml" scheme does not fit this file.
    Tpx1Loader tpx1;
    // The file is valid YAML and its chips are read, but keys that "tpx1_yaml" demands are absent,
    // so the completeness check refuses it.
    EXPECT_FALSE(tpx1.LoadFromString(ReadFixture("tpx2_complete.yaml")));
    EXPECT_TRUE(log.Has(log::kDebug, "Key 'Preamp' for chip '17' was not loaded from configuration file."));
}

// Shows that the extension is checked first, with regard to case, and that a file is opened after
// that. In the table `create` also stands for the expected result, and `parsed` tells whether the
// name gets past the extension check.
TEST(YamlLoader, FileExtensions) {
    // The process id keeps test processes that run at the same time out of each other's directory.
    const auto dir = std::filesystem::temp_directory_path() / ("velk_cfg_yaml_" + std::to_string(::getpid()));
    std::filesystem::create_directories(dir);
    const std::string text = "chip:\n" + Tpx1Chip("X");
    struct Case {
        std::string name;
        bool create;
        bool parsed;
    };
    // The refused names are not created, as their extension decides before the content could
    // matter. "missing.yml" has a good extension but no file, so it gets as far as the parser and
    // fails there.
    for (const Case& c :
         {Case{"chip.yaml", true, true}, Case{"chip.yml", true, true}, Case{"chip.YML", false, false},
          Case{"chip.txt", false, false}, Case{"chip", false, false}, Case{"missing.yml", false, true}}) {
        LogCapture log;
        // The temporary stream is closed at the end of this statement, so the text is on disk
        // before the loader opens the file.
        if (c.create) std::ofstream(dir / c.name) << text;
        Tpx1Loader loader;
        const bool ok = loader.LoadFromFile(dir / c.name);
        EXPECT_EQ(ok, c.create) << c.name;
        EXPECT_EQ(log.Has(log::kDebug, "Only .yaml or .yml files are supported by this loader."), !c.parsed) << c.name;
        // The source is set once the extension is accepted, so it is filled for "missing.yml" too,
        // although that load fails.
        EXPECT_EQ(loader.GetConfigurationSource().empty(), !c.parsed) << c.name;
        if (c.name == "missing.yml") {
            EXPECT_TRUE(log.Contains("Configuration file parsing failed: ")) << log.Dump();
        }
    }
    // The loop uses EXPECT and not ASSERT, so a failed check does not return early and leave the
    // directory behind.
    std::filesystem::remove_all(dir);
}

// Covers which section wins, how values are converted and what happens when params is not a map.
// An empty `params` keeps the line of Tpx1Chip.
TEST(YamlLoader, ValuesAndSections) {
    struct Case {
        std::string extra;   // further dacs lines
        std::string params;  // replaces the params line
        bool ok;
        std::string key;
        ConfigValue want;
    };
    // A is 9.5 in dacs and 1.5 in params, and 1.5 is stored; likewise FBK 77 replaces the 1 from
    // dacs. An integer key accepts neither 1.5 nor 3000000000, which is above 2147483647. Unlike
    // the XML loaders, a double key given as "abc" is a conversion error for the whole document.
    const Case cases[] = {
        // params wins over dacs
        {"      A: 9.5\n", "", true, "A", ConfigValue(1.5)},
        {"", "    params: {FBK: 77, A: 1.5, B: 2, W: 3, T: 4, MinTHL: 5}\n", true, "FBK",
         ConfigValue(std::int32_t{77})},
        {"", "", true, "B", ConfigValue(2.0)},
        {"", "    params: {A: 1.5, B: 2, W: 3, T: 4, MinTHL: 5, FBK: 1.5}\n", false, "", {}},
        {"", "    params: {A: abc, B: 2, W: 3, T: 4, MinTHL: 5}\n", false, "", {}},
        {"", "    params: {A: 1.5, B: 2, W: 3, T: 4, MinTHL: 5, FBK: 3000000000}\n", false, "", {}},
        {"", "    params: 5\n", false, "", {}},
        // a section given as a sequence holds no keys; the dacs section has them all but A..MinTHL
        {"", "    params: [1, 2]\n", false, "", {}},
    };
    for (const auto& c : cases) {
        LogCapture log;
        std::string chip = Tpx1Chip("X", c.extra);
        if (!c.params.empty()) {
            const auto begin = chip.find("    params:");
            // Replaces the whole line including its newline, hence the + 1; the replacement brings
            // its own newline.
            chip.replace(begin, chip.find('\n', begin) + 1 - begin, c.params);
        }
        Tpx1Loader loader;
        EXPECT_EQ(loader.LoadFromString("chip:\n" + chip), c.ok) << chip << log.Dump();
        if (c.ok) {
            EXPECT_EQ(Value(loader, "X", c.key), c.want) << c.key;
        }
    }
}

TEST(YamlLoader, ConversionFailureNamesChipAndKey) {
    LogCapture log;
    Tpx1Loader loader;
    EXPECT_FALSE(loader.LoadFromFile(Fixture("broken/tpx1_wrong_type.yml")));
    // A file load puts the path in front of the key and chip; a load from a string has the same
    // message without a path, as the matrix test expects.
    EXPECT_TRUE(log.Contains("Configuration file parsing failed: " + Fixture("broken/tpx1_wrong_type.yml").string() +
                             ": key 'FBK' of chip 'C07-W0123': "))
        << log.Dump();
}

// The matrix is a text of integers separated by blanks, tabs or newlines, each reduced to its low
// byte. Its size is not fixed here, so short matrices load.
TEST(YamlLoader, MatrixTexts) {
    struct Case {
        std::string matrix;  // the YAML value after "matrix: "
        bool ok;
        std::vector<std::byte> want;
    };
    std::string hundred;
    for (int i = 0; i < 100; ++i)
        hundred += std::to_string(i) + (i % 10 == 9 ? "\n" : " ");
    // 256 wraps to 0x00, -1 to 0xFF and -129 to 0x7F. As in the XML numbers, "12abc" counts as 12,
    // but a word without leading digits or a number beyond the int range fails the load. An empty
    // text is a valid matrix of no bytes, while a sequence is refused.
    const Case cases[] = {
        {"\"0 1 255 256 -1\"", true, Bytes({0x00, 0x01, 0xFF, 0x00, 0xFF})},
        {"\"12abc +7 -256 -129\"", true, Bytes({12, 7, 0x00, 0x7F})},
        {"|\n      1 2\n      3\t4\n", true, Bytes({1, 2, 3, 4})},
        {"\"" + hundred + "\"", true, {}},
        {"\"\"", true, {}},
        {"\"1 abc 3\"", false, {}},
        {"\"1 2147483648\"", false, {}},
        {"", false, {}},  // null reads as "null"
        {"[1, 2]", false, {}},
    };
    for (const auto& c : cases) {
        LogCapture log;
        std::string chip = Tpx1Chip("X");
        // Replacing up to npos works because the matrix is the last entry of the chip.
        chip.replace(chip.find("    matrix:"), std::string::npos, "    matrix: " + c.matrix + "\n");
        Tpx1Loader loader;
        EXPECT_EQ(loader.LoadFromString("chip:\n" + chip), c.ok) << c.matrix << log.Dump();
        if (!c.ok) {
            EXPECT_TRUE(log.Contains("Configuration file parsing failed: key 'matrix' of chip 'X': ")) << log.Dump();
            continue;
        }
        const auto* bytes = As<std::vector<std::byte>>(Value(loader, "X", "matrix"));
        // Stops the test here if the key is absent or holds another type, since the pointer is
        // dereferenced below.
        ASSERT_NE(bytes, nullptr);
        // Picks out the row with the numbers 0 to 99, whose text has 292 characters; the others
        // are far shorter. Its `want` is left empty, so the size and the last byte are compared
        // instead.
        if (c.matrix.size() > 200) {
            ASSERT_EQ(bytes->size(), 100u);
            EXPECT_EQ((*bytes)[99], std::byte{99});
        } else {
            EXPECT_EQ(*bytes, c.want) << c.matrix;
        }
    }
    // Without "matrix" the completeness check fails.
    LogCapture log;
    std::string chip = Tpx1Chip("X");
    chip.erase(chip.find("    matrix:"));
    Tpx1Loader loader;
    EXPECT_FALSE(loader.LoadFromString("chip:\n" + chip));
    EXPECT_TRUE(log.Has(log::kDebug, "Key 'matrix' for chip 'X' was not loaded from configuration file."));
}

// Separates documents that merely hold no chips, which load with an empty result, from those whose
// structure is wrong.
TEST(YamlLoader, DocumentShapes) {
    struct Case {
        std::string text;
        bool ok;
        std::size_t chips;
    };
    // A missing, null, empty or scalar "chip" counts as no chips, but a map with content is
    // refused. Within the list an entry must be a map with an id that can be read as text, so 5,
    // [1], a null entry and the id [1, 2] fail. The last row nests 3000 sequences and must end in
    // an error and not in a crash.
    const Case cases[] = {
        {"", true, 0},
        {"other: 1\n", true, 0},
        {"- a\n- b\n", true, 0},
        {"chip:\n", true, 0},
        {"chip: []\n", true, 0},
        {"chip: {}\n", true, 0},
        {"chip: 5\n", true, 0},
        {"just a scalar\n", false, 0},
        {"chip: {a: 1}\n", false, 0},
        {"chip:\n  - 5\n", false, 0},
        {"chip:\n  - [1]\n", false, 0},
        {"chip:\n  -\n", false, 0},
        {"chip:\n  - params: {}\n", false, 0},
        {"chip: [\n", false, 0},
        {"chip:\n" + Tpx1Chip("A") + Tpx1Chip("B"), true, 2},
        {"chip:\n" + Tpx1Chip("[1, 2]"), false, 1},
        {std::string(3000, '[') + std::string(3000, ']'), false, 0},
    };
    for (const auto& c : cases) {
        LogCapture log;
        Tpx1Loader loader;
        EXPECT_EQ(loader.LoadFromString(c.text), c.ok) << c.text.substr(0, 100) << log.Dump();
        // The chip count is compared after a successful load only; for failing rows the number in
        // the table is not used.
        if (c.ok) {
            EXPECT_EQ(loader.Chips().size(), c.chips) << c.text;
        }
        EXPECT_EQ(loader.IsLoaded(), c.ok);
        if (!c.ok) {
            EXPECT_TRUE(log.Contains("Configuration file parsing failed: ")) << c.text.substr(0, 100);
        }
    }
}

// The signature is the text of the id: 17 becomes "17", an id left blank becomes "null", and
// quotes are removed.
TEST(YamlLoader, Signatures) {
    {
        LogCapture log;
        Tpx1Loader loader;
        EXPECT_TRUE(loader.LoadFromString("chip:\n" + Tpx1Chip("17") + Tpx1Chip("") + Tpx1Chip("'C07 W1'")))
            << log.Dump();
        std::vector<std::string> ids;
        for (const auto& [id, keys] : loader.Chips())
            ids.push_back(id);
        std::sort(ids.begin(), ids.end());
        EXPECT_EQ(ids, (std::vector<std::string>{"17", "C07 W1", "null"}));
    }
    {
        LogCapture log;
        Tpx1Loader loader;
        // Reading stops at the second A, so the valid B behind it is not stored.
        EXPECT_FALSE(loader.LoadFromString("chip:\n" + Tpx1Chip("A") + Tpx1Chip("A") + Tpx1Chip("B")));
        EXPECT_TRUE(log.Has(log::kError, "Cannot insert chip signature 'A' into database."));
        EXPECT_EQ(loader.Chips().count("B"), 0u);  // later chips are not read
    }
}

// THL is THLCoarse * 1024 + THLFine and must fit a 32-bit int; an entry for THL in the file is
// ignored, so the first row gives 2051 and not 5.
TEST(YamlLoader, ComputedThl) {
    struct Case {
        std::string dacs_extra;
        bool ok;
        std::int32_t thl;
    };
    // Tpx1Chip has THLCoarse 2 and THLFine 3; a later duplicate key in the same map is refused by the parser,
    // so other values go into "params", which wins.
    for (const Case& c : {Case{"      THL: 5\n", true, 2 * 1024 + 3}, Case{"", true, 2051},
                          Case{"__params THLCoarse: 2097151, THLFine: 1023", true, 2147483647},
                          Case{"__params THLCoarse: 2097152, THLFine: 0", false, 0},
                          Case{"__params THLCoarse: -2097152, THLFine: 0", true, -2147483647 - 1},
                          Case{"__params THLCoarse: -2097152, THLFine: -1", false, 0}}) {
        LogCapture log;
        // Text that starts with "__" is a marker for the params map and must not be pasted into
        // dacs.
        std::string chip = Tpx1Chip("X", c.dacs_extra.starts_with("__") ? "" : c.dacs_extra);
        if (c.dacs_extra.starts_with("__params ")) {
            const auto at = chip.find("MinTHL: 5");
            // Both "MinTHL: 5" and "__params " are nine characters long, so the first 9 steps
            // behind the last params entry and the second cuts the marker off. The result reads
            // "MinTHL: 5, THLCoarse: 2097151, THLFine: 1023}".
            chip.insert(at + 9, ", " + c.dacs_extra.substr(9));
        }
        Tpx1Loader loader;
        EXPECT_EQ(loader.LoadFromString("chip:\n" + chip), c.ok) << chip << log.Dump();
        if (c.ok) {
            EXPECT_EQ(Value(loader, "X", "THL"), ConfigValue(c.thl));
        }
        if (!c.ok) {
            EXPECT_TRUE(log.Contains("THL of chip 'X' is out of the int range")) << log.Dump();
        }
    }
    LogCapture log;
    std::string chip = Tpx1Chip("X");
    // The count of 17 is the whole line: six blanks, ten characters and the newline. With THLFine
    // gone the load fails, and the message names that key.
    chip.erase(chip.find("      THLFine: 3\n"), 17);
    Tpx1Loader loader;
    EXPECT_FALSE(loader.LoadFromString("chip:\n" + chip));
    EXPECT_TRUE(log.Has(log::kDebug, "Key 'THLFine' for chip 'X' was not loaded from configuration file."))
        << log.Dump();
}

}  // namespace
}  // namespace velk::configuration::test
