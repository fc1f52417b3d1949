/*
 * Checks the XML loaders against complete fixture files and against small documents built in
 * memory. Chip writes one chip element from a loader's own key scheme and Doc wraps elements into
 * a whole document; the tables of cases then vary a single text, the matrix element or the
 * structure around them. A load is judged by its return value, by the values it stored and by the
 * log lines that a LogCapture gathered meanwhile.
 */
#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <map>
#include <string>

#include "impl/dialects.hpp"
#include "test_util.hpp"

namespace velk::configuration::test {
namespace {

using impl::Tpx2Loader;
using impl::Tpx3Loader;

std::string Repeat(const std::string& s, int n) {
    std::string out;
    for (int i = 0; i < n; ++i)
        out += s;
    return out;
}

// 65536 bytes of 0x10.
const std::string kMatrix = Repeat("EBAQ", 21845) + "EA==";

// A chip element with a plain value for every key of the scheme; `texts` replaces values (an empty
// optional text removes the element). The matrix element comes from `matrix` unless given there.
std::string Chip(const impl::BaseLoader& loader, const std::string& name,
                 const std::map<std::string, std::optional<std::string>>& texts = {},
                 const std::string& matrix = "<BinaryPixelCfg>" + kMatrix + "</BinaryPixelCfg>") {
    std::string out = "<" + name + ">";
    // Walking the scheme keeps the element complete when a loader gains a key: the key's type
    // picks a text that can be read as that type.
    for (const auto& [key, type] : loader.ChipKeyScheme()) {
        // The matrix is added as a whole element at the end, because it is named BinaryPixelCfg
        // and not after its key.
        if (key == "matrix") continue;
        std::string text;
        switch (type) {
            case KeyType::Int: text = "7"; break;
            case KeyType::Double: text = "1.25"; break;
            case KeyType::Bool: text = "true"; break;
            case KeyType::String: text = "Si"; break;
            case KeyType::Bytes: break;
        }
        // std::nullopt leaves the element out, while an empty string still writes an element
        // without text. The text goes in unescaped, so a case can hold entities or a CDATA
        // section.
        if (const auto it = texts.find(key); it != texts.end()) {
            if (!it->second) continue;
            text = *it->second;
        }
        out += "<" + key + ">" + text + "</" + key + ">\n";
    }
    return out + matrix + "</" + name + ">\n";
}

std::string Doc(const std::string& body) { return "<?xml version=\"1.0\"?>\n<xml>\n" + body + "</xml>\n"; }

// Pins the size of the schemes and the types in which they differ, so whoever adds or drops a key
// has to change the counts here and the per-chip counts in the fixture tests too.
TEST(XmlLoader, KeySchemes) {
    const std::pair<std::unique_ptr<impl::BaseLoader>, std::size_t> cases[] = {
        {std::make_unique<impl::Tpx1Loader>(), 21},
        {std::make_unique<Tpx2Loader>(), 31},
        {std::make_unique<impl::Tpx2LoaderYaml>(), 27},
        {std::make_unique<Tpx3Loader>(), 29},
    };
    for (const auto& [loader, count] : cases) {
        EXPECT_EQ(loader->ChipKeyScheme().size(), count) << loader->ConfigurationType();
        EXPECT_EQ(loader->GetChipKeys().size(), count);
        EXPECT_EQ(loader->ChipKeyScheme().at("matrix"), KeyType::Bytes);
    }
    EXPECT_EQ(Tpx2Loader().ChipKeyScheme().at("Threshold"), KeyType::Int);
    EXPECT_EQ(Tpx3Loader().ChipKeyScheme().at("Threshold"), KeyType::Double);
    // Sorted first, so the test does not depend on the order in which the keys are returned.
    auto keys = Tpx2Loader().GetDeviceKeys();
    std::sort(keys.begin(), keys.end());
    EXPECT_EQ(keys, (std::vector<std::string>{"Bias", "SensorRefreshEnabled"}));
    EXPECT_EQ(Tpx3Loader().GetDeviceKeys(), std::vector<std::string>{"SensorRefreshEnabled"});
    EXPECT_TRUE(impl::Tpx1Loader().GetDeviceKeys().empty());
    // "tpx2_yaml" is "tpx2_xml" without the sensor description.
    auto xml = Tpx2Loader().ChipKeyScheme();
    for (const char* k : {"Polarity", "SensorType", "SensorThickness", "SensorPitch"})
        xml.erase(k);
    EXPECT_EQ(xml, impl::Tpx2LoaderYaml().ChipKeyScheme());
}

TEST(XmlLoader, CompleteTpx2Fixture) {
    LogCapture log;
    Tpx2Loader loader;
    ASSERT_TRUE(loader.LoadFromFile(Fixture("tpx2_complete.xml"))) << log.Dump();
    EXPECT_EQ(loader.GetConfigurationSource(), Fixture("tpx2_complete.xml").string());
    ASSERT_EQ(loader.Chips().size(), 2u);
    for (const auto& [chip, keys] : loader.Chips())
        EXPECT_EQ(keys.size(), 31u) << chip;
    // Two ConfigValues are equal when both type and value agree, so an integer read as a double
    // would fail here even with the same number. The expected side therefore names std::int32_t.
    EXPECT_EQ(loader.Device().at("Bias"), ConfigValue(std::int32_t{100}));
    EXPECT_EQ(loader.Device().at("SensorRefreshEnabled"), ConfigValue(false));
    EXPECT_EQ(Value(loader, "C07-W0123", "Polarity"), ConfigValue(true));
    EXPECT_EQ(Value(loader, "E05-W0456", "Polarity"), ConfigValue(false));
    EXPECT_EQ(Value(loader, "C07-W0123", "SensorType"), ConfigValue(std::string("Si")));
    EXPECT_EQ(Value(loader, "C07-W0123", "SensorThickness"), ConfigValue(std::int32_t{300}));
    EXPECT_EQ(Value(loader, "C07-W0123", "THLFine"), ConfigValue(std::int32_t{815}));
    EXPECT_EQ(Value(loader, "E05-W0456", "THLFine"), ConfigValue(std::int32_t{42}));  // " 42abc"
    EXPECT_EQ(Value(loader, "C07-W0123", "ThresholdCalibCoeffB"), ConfigValue(-3.75));
    EXPECT_EQ(Value(loader, "C07-W0123", "MinThreshold"), ConfigValue(235.0));
    EXPECT_TRUE(Value(loader, "C07-W0123", "matrix") == ConfigValue(PatternMatrix()));
    EXPECT_TRUE(Value(loader, "E05-W0456", "matrix") == ConfigValue(std::vector<std::byte>(65536, std::byte{0x40})));
    // Adding the counts checks three names in one comparison: the sum is zero only if none of them
    // became a chip.
    EXPECT_EQ(loader.Chips().count("Layout") + loader.Chips().count("Info") + loader.Chips().count(""), 0u);
}

TEST(XmlLoader, CompleteTpx3Fixture) {
    LogCapture log;
    Tpx3Loader loader;
    ASSERT_TRUE(loader.LoadFromString(ReadFixture("tpx3_complete.xml"))) << log.Dump();
    // Loading from a string leaves the source empty; a file load stores the path.
    EXPECT_EQ(loader.GetConfigurationSource(), "");
    ASSERT_EQ(loader.Chips().size(), 2u);
    for (const auto& [chip, keys] : loader.Chips())
        EXPECT_EQ(keys.size(), 29u) << chip;
    EXPECT_EQ(loader.Device().size(), 1u);
    EXPECT_EQ(loader.Device().at("SensorRefreshEnabled"), ConfigValue(true));
    EXPECT_EQ(Value(loader, "H07-W0012", "Threshold"), ConfigValue(512.5));
    EXPECT_EQ(Value(loader, "H07-W0012", "ThresholdCalibCoeffB"), ConfigValue(-100.0));
    EXPECT_EQ(Value(loader, "H07-W0012", "SensorType"), ConfigValue(std::string("CdTe")));
    EXPECT_EQ(Value(loader, "H07-W0012", "twd"), ConfigValue(std::int32_t{1}));
    EXPECT_EQ(Value(loader, "H07-W0012", "Polarity"), ConfigValue(false));
    EXPECT_EQ(Value(loader, "J07-W0012", "Polarity"), ConfigValue(true));
    EXPECT_TRUE(Value(loader, "H07-W0012", "matrix") == ConfigValue(PatternMatrix()));
    EXPECT_TRUE(Value(loader, "J07-W0012", "matrix") == ConfigValue(std::vector<std::byte>(65536, std::byte{0x10})));
    // The "tpx2_xml" scheme does not fit.
    Tpx2Loader tpx2;
    EXPECT_FALSE(tpx2.LoadFromString(ReadFixture("tpx3_complete.xml")));
}

// Loads a one-chip document per row in which a single key has its text replaced. The "tpx3_xml"
// loader fits because its Threshold is a double, so the rows cover bool, string, int and double.
// `want` is read just for rows that load.
TEST(XmlLoader, TextForms) {
    struct Case {
        std::string key;
        std::string text;
        bool ok;
        ConfigValue want;
    };
    // Numbers are taken from the start of the text after blanks, and the rest is dropped: "42abc"
    // gives 42, "-0x10" gives 0 because reading stops at the x, and " 1e3x" gives 1000. Without
    // leading digits, or out of range as with 2147483648 and 1e999, the load fails. A bool is true
    // for the exact text "true"; the other texts here give false without an error. Strings keep
    // their blanks, with entities resolved.
    const Case cases[] = {
        {"Polarity", "true", true, true},
        {"Polarity", "false", true, false},
        {"Polarity", "1", true, false},
        {"Polarity", "TRUE", true, false},
        {"Polarity", "", true, false},
        {"SensorType", "", true, std::string()},
        {"SensorType", " Si &amp; Ge ", true, std::string(" Si & Ge ")},
        {"SensorThickness", " 42", true, std::int32_t{42}},
        {"SensorThickness", "42abc", true, std::int32_t{42}},
        {"SensorThickness", "-0x10", true, std::int32_t{0}},
        {"SensorThickness", "<![CDATA[17]]>", true, std::int32_t{17}},
        {"SensorThickness", "2147483647", true, std::int32_t{2147483647}},
        {"SensorThickness", "2147483648", false, {}},
        {"SensorThickness", "abc", false, {}},
        {"SensorThickness", "", false, {}},
        {"Threshold", " 1e3x", true, 1000.0},
        {"Threshold", "abc", false, {}},
        {"Threshold", "", false, {}},
        {"Threshold", "1e999", false, {}},
    };
    for (const auto& c : cases) {
        // A new capture and loader per row, so neither log lines nor chips carry over from the row
        // before.
        LogCapture log;
        Tpx3Loader loader;
        EXPECT_EQ(loader.LoadFromString(Doc(Chip(loader, "C", {{c.key, c.text}}))), c.ok)
            << c.key << "=" << c.text << log.Dump();
        if (c.ok) {
            EXPECT_EQ(Value(loader, "C", c.key), c.want) << c.key << "=" << c.text;
        } else {
            // The searched part stops before the type is named, so one check serves int and double
            // keys.
            EXPECT_TRUE(log.Contains("of key '" + c.key + "' in 'C' is not a")) << log.Dump();
        }
    }
}

// Shows that the decoded matrix must have exactly 65536 bytes and that the Base64 text may not be
// broken up. The element under test replaces the default one of Chip, and the rest of the chip
// stays valid, so the matrix decides the outcome.
TEST(XmlLoader, PixelMatrix) {
    std::string wrapped;
    // Breaks the text after 76 characters; the last, shorter piece gets a newline as well.
    for (std::size_t i = 0; i < kMatrix.size(); i += 76)
        wrapped += kMatrix.substr(i, 76) + "\n";
    std::string bad_char = kMatrix;
    // '*' is outside the Base64 alphabet. The length stays the same, so the character alone causes
    // the failure.
    bad_char[1000] = '*';
    struct Case {
        std::string name;
        std::string element;
        bool ok;
    };
    // Four Base64 characters carry three bytes, so 21845 times "EBAQ" is 65535 bytes; "EA==" adds
    // one byte and "EBA=" two, which puts the size one below, on and one above the limit. 16384
    // groups give 49152 bytes and 349526 give 1048578. Blanks around a CDATA section are accepted,
    // but a blank or newline next to the data in the same text is not.
    const Case cases[] = {
        {"one line", "<BinaryPixelCfg>" + kMatrix + "</BinaryPixelCfg>", true},
        {"CDATA", "<BinaryPixelCfg>\n  <![CDATA[" + kMatrix + "]]>\n</BinaryPixelCfg>", true},
        {"attributes ignored", "<BinaryPixelCfg enc=\"b64\">" + kMatrix + "</BinaryPixelCfg>", true},
        {"first element counts", "<BinaryPixelCfg>" + kMatrix + "</BinaryPixelCfg><BinaryPixelCfg/>", true},
        {"wrapped", "<BinaryPixelCfg>" + wrapped + "</BinaryPixelCfg>", false},
        {"CDATA wrapped", "<BinaryPixelCfg><![CDATA[" + wrapped + "]]></BinaryPixelCfg>", false},
        {"leading blank", "<BinaryPixelCfg> " + kMatrix + "</BinaryPixelCfg>", false},
        {"49152 bytes", "<BinaryPixelCfg>" + Repeat("EBAQ", 16384) + "</BinaryPixelCfg>", false},
        {"65537 bytes", "<BinaryPixelCfg>" + Repeat("EBAQ", 21845) + "EBA=" + "</BinaryPixelCfg>", false},
        {"65535 bytes", "<BinaryPixelCfg>" + Repeat("EBAQ", 21845) + "</BinaryPixelCfg>", false},
        {"1 MiB", "<BinaryPixelCfg>" + Repeat("EBAQ", 349526) + "</BinaryPixelCfg>", false},
        {"invalid character", "<BinaryPixelCfg>" + bad_char + "</BinaryPixelCfg>", false},
        {"no padding", "<BinaryPixelCfg>" + kMatrix.substr(0, kMatrix.size() - 2) + "</BinaryPixelCfg>", false},
        {"empty", "<BinaryPixelCfg/>", false},
    };
    for (const auto& c : cases) {
        LogCapture log;
        Tpx3Loader loader;
        EXPECT_EQ(loader.LoadFromString(Doc(Chip(loader, "C", {}, c.element))), c.ok) << c.name << log.Dump();
        // Wrong sizes and unreadable text end in the same message, so it has to be there for the
        // failing rows and absent for the others.
        EXPECT_EQ(log.Has(log::kError, "Base64 decoding has failed."), !c.ok) << c.name;
        if (c.ok) {
            EXPECT_TRUE(Value(loader, "C", "matrix") == ConfigValue(std::vector<std::byte>(65536, std::byte{0x10})));
        }
    }
    LogCapture log;
    Tpx3Loader loader;
    // Good data in an element named after the key does not count. Without BinaryPixelCfg the load
    // fails with a message of its own, not with the Base64 one.
    EXPECT_FALSE(loader.LoadFromString(Doc(Chip(loader, "C", {}, "<matrix>" + kMatrix + "</matrix>"))));
    EXPECT_TRUE(log.Has(log::kError, "Cannot obtain pixel matrix from configuration matrix")) << log.Dump();
}

// Runs each document through both schemes, since they differ in their device keys: Bias belongs to
// "tpx2_xml" alone, so a Settings element without it fails there and passes for "tpx3_xml".
TEST(XmlLoader, DocumentStructure) {
    // Not loaded itself; it gives Chip the key scheme for the duplicate chip row.
    Tpx2Loader scheme2;
    Tpx3Loader scheme3;
    const std::string settings2 =
        "<Settings><Bias>-50</Bias><SensorRefreshEnabled>true</SensorRefreshEnabled></Settings>";
    struct Case {
        std::string name;
        std::string text;
        bool tpx2_ok, tpx3_ok;
        std::string log_line;  // expected in the tpx2_xml attempt
    };
    // A document without chips loads successfully, whether xml is absent, empty or holds just the
    // ignored elements. A second Settings element brings the same keys again, which is refused.
    // Loose text inside xml ends in the same error as a chip without a matrix element.
    const Case cases[] = {
        {"no xml element", "<?xml version=\"1.0\"?><config><C/></config>", true, true, ""},
        {"empty xml element", "<xml/>", true, true, ""},
        {"only Settings of tpx2", Doc(settings2), true, true, ""},
        {"Settings without Bias", Doc("<Settings><SensorRefreshEnabled>true</SensorRefreshEnabled></Settings>"), false,
         true, "Device key 'Bias' was not loaded from configuration file."},
        {"second Settings", Doc(settings2 + settings2), false, false, "Cannot insert key '"},
        {"ignored children", Doc("<Layout><C/></Layout><Parameters>1</Parameters><Info/>"), true, true, ""},
        {"first xml element only", "<root><xml/></root>", true, true, ""},
        {"second top-level xml ignored", "<xml/><!-- --><xml><C/></xml>", true, true, ""},
        {"text inside xml", Doc("stray text"), false, false, "Cannot obtain pixel matrix from configuration matrix"},
        {"duplicate chip", Doc(Chip(scheme2, "C") + Chip(scheme2, "C")), false, false,
         "Cannot insert chip signature 'C' into database."},
        {"not well-formed", "<xml><C></xml>", false, false, "Cannot parse content '<xml><C></xml>': "},
        {"empty text", "", false, false, "Cannot parse content '': "},
        {"YAML text", "chip:\n  - id: 1\n", false, false, "Cannot parse content 'chip:\n  - id: 1\n': "},
    };
    for (const auto& c : cases) {
        LogCapture log;
        Tpx2Loader tpx2;
        EXPECT_EQ(tpx2.LoadFromString(c.text), c.tpx2_ok) << c.name << log.Dump();
        // Checked before the second loader runs, because both log into the same capture and a line
        // of "tpx3_xml" could otherwise satisfy it.
        if (!c.log_line.empty()) {
            EXPECT_TRUE(log.Contains(c.log_line)) << c.name << log.Dump();
        }
        Tpx3Loader tpx3;
        EXPECT_EQ(tpx3.LoadFromString(c.text), c.tpx3_ok) << c.name << log.Dump();
        // None of the accepted rows describes a chip, so an entry here would mean that an ignored
        // element was taken for one.
        if (c.tpx2_ok) {
            EXPECT_TRUE(tpx2.Chips().empty()) << c.name;
        }
    }
    // A file without Settings has no device values.
    LogCapture log;
    Tpx3Loader loader;
    ASSERT_TRUE(loader.LoadFromString(Doc(Chip(loader, "C"))));
    EXPECT_TRUE(loader.Device().empty());
    // A key missing from a chip.
    EXPECT_FALSE(Tpx3Loader().LoadFromString(Doc(Chip(loader, "C", {{"twc", std::nullopt}}))));
    EXPECT_TRUE(log.Has(log::kDebug, "Key 'twc' for chip 'C' was not loaded from configuration file."));
}

TEST(XmlLoader, TextInputEndsAtNul) {
    LogCapture log;
    Tpx3Loader loader;
    // The appended rest would make the document malformed, so a successful load shows that reading
    // stopped at the NUL.
    std::string text = Doc(Chip(loader, "C"));
    // The NUL needs a string of its own: appending a literal that starts with one would add
    // nothing, as the literal would count as empty.
    text += std::string(1, '\0') + "<garbage";
    EXPECT_TRUE(loader.LoadFromString(text)) << log.Dump();
}

TEST(XmlLoader, LongUnparsableTextIsQuotedShort) {
    LogCapture log;
    Tpx2Loader loader;
    // The xml element is not closed, so parsing must fail. The input has 100005 characters, and
    // the limit of 400 below shows that the message quotes just its beginning.
    EXPECT_FALSE(loader.LoadFromString("<xml>" + std::string(100000, 'x')));
    const auto lines = log.Lines();
    // ASSERT and not EXPECT, since lines[0] is read next and would not exist in an empty list.
    ASSERT_EQ(lines.size(), 1u);
    EXPECT_TRUE(lines[0].text.starts_with("Cannot parse content '<xml>xxx")) << lines[0].text;
    EXPECT_LT(lines[0].text.size(), 400u);
}

TEST(XmlLoader, FilePaths) {
    LogCapture log;
    Tpx2Loader loader;
    // A YAML file handed to the XML loader fails in the parser, and the message names the path.
    EXPECT_FALSE(loader.LoadFromFile(Fixture("broken/tpx1_missing_key.yml")));
    EXPECT_TRUE(log.Contains("Cannot parse file '" + Fixture("broken/tpx1_missing_key.yml").string() + "': "))
        << log.Dump();
    // A failed file load leaves the source empty here, unlike the YAML loaders, which keep the
    // path of a missing .yml file.
    EXPECT_EQ(loader.GetConfigurationSource(), "");
    EXPECT_FALSE(Tpx2Loader().LoadFromFile(Fixture("does-not-exist.xml")));
    EXPECT_TRUE(log.Contains("Cannot parse file '" + Fixture("does-not-exist.xml").string() + "': File was not found"))
        << log.Dump();
}

}  // namespace
}  // namespace velk::configuration::test
