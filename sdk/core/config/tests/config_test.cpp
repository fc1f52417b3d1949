/*
 * Checks how Config finds and reads its TOML file, and how CoreSet turns a text into processor
 * numbers. The fixture builds a temporary tree, makes one of its folders the working folder and
 * takes over three environment variables; a test then writes files, calls Config::Builder directly
 * or through BuildFrom, and compares the getters. The choice of file and the warnings show up as
 * log lines, so a Capture has to exist before the object under test is built. Working folder and
 * environment belong to the whole process, so these tests cannot run side by side in threads of
 * one process.
 */
#include <gtest/gtest.h>

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "velk/log.hpp"
#include "velk/sdk/config.hpp"

namespace {

namespace fs = std::filesystem;
using velk::sdk::Config;
using velk::sdk::CoreSet;

struct Line {
    int verbosity;
    std::string text;
};

// Captures the log lines of the calling test.
class Capture {
public:
    // The callback keeps this pointer, so the object must stay where it is until the destructor
    // removes the registration. Both go by one fixed name, which is why the tests keep a single
    // Capture alive at a time.
    Capture() { velk::log::AddCallback("config_test", &Capture::Fn, this, velk::log::kDebug); }
    ~Capture() { velk::log::RemoveCallback("config_test"); }
    // Returns a copy made under the lock, so callers can walk through it while further lines
    // arrive.
    std::vector<Line> Lines() {
        std::lock_guard lock(mutex_);
        return lines_;
    }
    bool Has(int verbosity, const std::string& text) {
        for (const auto& l : Lines())
            if (l.verbosity == verbosity && l.text == text) return true;
        return false;
    }
    std::size_t CountAt(int verbosity) {
        std::size_t n = 0;
        for (const auto& l : Lines())
            n += l.verbosity == verbosity;
        return n;
    }

private:
    // Static because the log takes a plain function; the object comes back through the user
    // pointer given at registration.
    static void Fn(void* user, const velk::log::Message& m) {
        auto* self = static_cast<Capture*>(user);
        std::lock_guard lock(self->mutex_);
        self->lines_.push_back({m.verbosity, m.message});
    }
    std::mutex mutex_;
    std::vector<Line> lines_;
};

// Remembers a variable when constructed and restores it when destroyed, keeping "was not set"
// apart from "was empty". The name is kept as a pointer, so it has to outlive the object; the
// fixture passes literals.
class ScopedEnv {
public:
    explicit ScopedEnv(const char* name) : name_(name) {
        if (const char* v = std::getenv(name)) old_ = v;
    }
    ~ScopedEnv() {
        if (old_)
            setenv(name_, old_->c_str(), 1);
        else
            unsetenv(name_);
    }
    // No value removes the variable, while an empty string sets it to empty. The search order test
    // needs both.
    void Set(const std::optional<std::string>& value) {
        if (value)
            setenv(name_, value->c_str(), 1);
        else
            unsetenv(name_);
    }

private:
    const char* name_;
    std::optional<std::string> old_;
};

// A temporary tree with a working folder, a home and an XDG folder; the test runs in the working
// folder with the variables under its control.
class ConfigTest : public ::testing::Test {
protected:
    void SetUp() override {
        // The process id keeps test processes that run at the same time apart. A tree left behind
        // under the same id is removed first.
        root_ = fs::temp_directory_path() / ("velk_config_test_" + std::to_string(getpid()));
        fs::remove_all(root_);
        fs::create_directories(root_ / "cwd");
        fs::create_directories(root_ / "home");
        fs::create_directories(root_ / "xdg");
        // Has to be read before the switch, as TearDown returns to this folder.
        old_cwd_ = fs::current_path();
        fs::current_path(root_ / "cwd");
        // Without these two lines, a configuration of the user who runs the tests could be found
        // instead of the test's files.
        env_.Set(std::nullopt);
        xdg_.Set(std::nullopt);
        home_.Set((root_ / "home").string());
    }
    void TearDown() override {
        // Leaves the tree before deleting it, so that the process does not stay in a removed
        // working folder.
        fs::current_path(old_cwd_);
        fs::remove_all(root_);
    }
    fs::path Write(const fs::path& path, const std::string& content) {
        fs::create_directories(path.parent_path());
        // The temporary stream is closed at the end of the statement, so the content is written
        // out before a caller reads the file.
        std::ofstream(path) << content;
        return path;
    }
    // A file whose firmware folder names it.
    fs::path WriteTagged(const fs::path& path, const std::string& tag) {
        return Write(path, "[conf]\nfirmware_path = \"" + tag + "\"\n");
    }
    // Names the file through the variable, which comes first in the search, so files in the home
    // or working folder play no part. The variable stays set afterwards, and the next call
    // overwrites the same file.
    Config BuildFrom(const std::string& content) {
        env_.Set(Write(root_ / "direct.toml", content).string());
        return Config::Builder("velksdk_config.toml");
    }

    fs::path root_;
    fs::path old_cwd_;
    // The three guards are constructed with the fixture, before SetUp changes anything, and
    // restore the variables after TearDown has run.
    ScopedEnv env_{"VELKSDK_CONFIG_PATH"};
    ScopedEnv xdg_{"XDG_CONFIG_HOME"};
    ScopedEnv home_{"HOME"};
};

TEST_F(ConfigTest, FileIsFoundByVariableThenUserHomeThenWorkingFolder) {
    const fs::path cwd = root_ / "cwd";
    struct Case {
        const char* what;
        std::optional<std::string> env;  // value of VELKSDK_CONFIG_PATH
        std::optional<std::string> xdg;  // value of XDG_CONFIG_HOME
        bool env_file, xdg_file, home_file, cwd_file;
        const char* want_tag;  // nullptr: the defaults
        std::string want_line;
        // 0 for a loaded file, 9 for the line that names a file found in the user's home, -1 for
        // the warning about a missing one.
        int want_level;
    };
    const std::string env_path = (root_ / "env.toml").string();
    const std::string xdg_file = (root_ / "xdg" / "velksdk" / "velksdk_config.toml").string();
    const std::string home_file = (root_ / "home" / ".config" / "velksdk" / "velksdk_config.toml").string();
    // In most rows the places further down the search order hold a file too, so a wrong order
    // shows up as a wrong tag. In the row with the relative XDG value, for instance, the XDG file
    // exists, yet the tag has to be "home".
    const std::vector<Case> cases = {
        {"variable first", env_path, (root_ / "xdg").string(), true, true, true, true, "env",
         "Configuration file '" + env_path + "' loaded.", 0},
        {"empty variable is ignored", std::string(), (root_ / "xdg").string(), true, true, true, true, "xdg",
         "Configuration file '" + xdg_file + "' loaded.", 0},
        {"XDG folder", std::nullopt, (root_ / "xdg").string(), false, true, true, true, "xdg",
         "Using configuration file '" + xdg_file + "'.", 9},
        {"HOME/.config without XDG", std::nullopt, std::nullopt, false, false, true, true, "home",
         "Configuration file '" + home_file + "' loaded.", 0},
        {"relative XDG is ignored", std::nullopt, std::string("xdg"), false, true, true, true, "home",
         "Using configuration file '" + home_file + "'.", 9},
        {"working folder", std::nullopt, (root_ / "xdg").string(), false, false, false, true, "cwd",
         "Configuration file 'velksdk_config.toml' loaded.", 0},
        {"variable naming a missing file does not fall back", env_path, (root_ / "xdg").string(), false, true, true,
         true, nullptr, "Config file not found at '" + env_path + "', using defaults.", -1},
        {"nothing anywhere", std::nullopt, (root_ / "xdg").string(), false, false, false, false, nullptr,
         "Config file not found at 'velksdk_config.toml', using defaults.", -1},
    };
    for (const auto& c : cases) {
        // Clears the four places, since a file left from the previous case could win the search.
        fs::remove(env_path);
        fs::remove_all(root_ / "xdg" / "velksdk");
        fs::remove_all(root_ / "home" / ".config");
        fs::remove(cwd / "velksdk_config.toml");
        if (c.env_file) WriteTagged(env_path, "env");
        if (c.xdg_file) WriteTagged(xdg_file, "xdg");
        if (c.home_file) WriteTagged(home_file, "home");
        if (c.cwd_file) WriteTagged(cwd / "velksdk_config.toml", "cwd");
        env_.Set(c.env);
        xdg_.Set(c.xdg);

        // Created anew for each case, so a line from an earlier case cannot satisfy the checks
        // below.
        Capture capture;
        const Config config = Config::Builder("velksdk_config.toml");
        // The tag is a relative folder, resolved against the working folder: "xdg" becomes
        // <root>/cwd/xdg. Without a file the default "." is appended and not normalized, and paths
        // compare element by element, so the expected value needs the "." as well.
        EXPECT_EQ(config.FirmwarePath(), c.want_tag ? cwd / c.want_tag : cwd / ".") << c.what;
        EXPECT_TRUE(capture.Has(c.want_level, c.want_line)) << c.what;
        // This line is expected whenever the variable has a value, also when the file it names is
        // missing.
        if (c.env && !c.env->empty()) {
            EXPECT_TRUE(capture.Has(9,
                                    "Using configuration file specified in the environment variable: "
                                    "'VELKSDK_CONFIG_PATH'."))
                << c.what;
        }
    }
}

// A key with an unusable type falls back on its own, without a warning and without spoiling the
// rest of the file, which still counts as loaded.
TEST_F(ConfigTest, KeysOfTheWrongTypeGiveTheirDefaults) {
    struct Case {
        const char* toml;
        fs::path firmware, chip, script;
        bool scripting;
        bool has_regex;
    };
    // Integers are accepted for enable_scripting, so 2 switches it on and 0 off, while the text
    // "yes" leaves it off. An empty pattern counts as no pattern. Keys outside the conf table have
    // no effect, and neither does a conf that is no table.
    const std::vector<Case> cases = {
        {"[conf]\nfirmware_path = 5\n", ".", ".", ".", false, false},
        {"[conf]\nfirmware_path = \"fw\"\nchip_config_path = \"/abs/chips\"\nscript_path = \"s/t\"\n", "fw",
         "/abs/chips", "s/t", false, false},
        {"[conf]\nenable_scripting = 2\n", ".", ".", ".", true, false},
        {"[conf]\nenable_scripting = 0\n", ".", ".", ".", false, false},
        {"[conf]\nenable_scripting = true\n", ".", ".", ".", true, false},
        {"[conf]\nenable_scripting = \"yes\"\n", ".", ".", ".", false, false},
        {"[conf]\nchip_config_regex = \"\"\n", ".", ".", ".", false, false},
        {"[conf]\nchip_config_regex = 'tpx3_.*\\.xml'\n", ".", ".", ".", false, true},
        {"[other]\nfirmware_path = \"fw\"\n", ".", ".", ".", false, false},
        {"conf = 3\n", ".", ".", ".", false, false},
        {"[conf]\nscript_path = [\"a\"]\nthreading_core = 3\n", ".", ".", ".", false, false},
    };
    const fs::path cwd = root_ / "cwd";
    for (const auto& c : cases) {
        Capture capture;
        const Config config = BuildFrom(c.toml);
        // A relative folder is joined to the working folder, while an absolute one such as
        // /abs/chips stays as it is.
        EXPECT_EQ(config.FirmwarePath(), fs::absolute(c.firmware)) << c.toml;
        EXPECT_EQ(config.ChipConfigPath(), fs::absolute(c.chip)) << c.toml;
        EXPECT_EQ(config.ScriptPath(), fs::absolute(c.script)) << c.toml;
        EXPECT_EQ(config.IsScriptingEnabled(), c.scripting) << c.toml;
        EXPECT_EQ(config.ChipConfigRegex().has_value(), c.has_regex) << c.toml;
        // No row holds a usable core list, so the result has to cover all processors of the
        // machine.
        EXPECT_EQ(config.ThreadingCoreConfig().size(), CoreSet::SystemProcessors()) << c.toml;
        EXPECT_TRUE(capture.Has(0, "Configuration file '" + (root_ / "direct.toml").string() + "' loaded.")) << c.toml;
        EXPECT_EQ(capture.CountAt(-1), 0u) << c.toml;
    }
    // The single quotes make a TOML literal string, in which the backslash reaches the pattern
    // unchanged. regex_match has to cover the whole name, so .yaml fails at the ending.
    const Config with_regex = BuildFrom("[conf]\nchip_config_regex = 'tpx3_.*\\.xml'\n");
    EXPECT_TRUE(std::regex_match("tpx3_W0001.xml", *with_regex.ChipConfigRegex()));
    EXPECT_FALSE(std::regex_match("tpx3_W0001.yaml", *with_regex.ChipConfigRegex()));
}

// An empty folder text cannot be made absolute: it stands for the default, the working folder.
TEST_F(ConfigTest, EmptyFolderTextsGiveTheWorkingFolder) {
    const Config config = BuildFrom("[conf]\nfirmware_path = \"\"\nchip_config_path = ''\nscript_path = \"\"\n");
    EXPECT_EQ(config.FirmwarePath(), fs::absolute("."));
    EXPECT_EQ(config.ChipConfigPath(), fs::absolute("."));
    EXPECT_EQ(config.ScriptPath(), fs::absolute("."));
}

// The valid keys stand ahead of the broken line and are lost all the same: a file is taken as a
// whole or not at all.
TEST_F(ConfigTest, UnparsableFileGivesAWarningAndAllDefaults) {
    Capture capture;
    const Config config = BuildFrom(
        "[conf]\nfirmware_path = \"fw\"\nenable_scripting = true\nchip_config_regex = \"x\"\n"
        "threading_core = \"0\"\nthis is not toml\n");
    EXPECT_EQ(config.FirmwarePath(), fs::current_path() / ".");
    EXPECT_FALSE(config.IsScriptingEnabled());
    EXPECT_FALSE(config.ChipConfigRegex());
    EXPECT_EQ(config.ThreadingCoreConfig().size(), CoreSet::SystemProcessors());
    bool warned = false;
    // The middle of the message is left out of the comparison; just its beginning and its final
    // full stop are fixed.
    for (const auto& l : capture.Lines())
        warned |= l.verbosity == -1 && l.text.starts_with("Parsing configuration file failed: ") &&
                  l.text.ends_with(".");
    EXPECT_TRUE(warned);
    EXPECT_FALSE(capture.Has(0, "Configuration file '" + (root_ / "direct.toml").string() + "' loaded."));
}

// The search asks whether the path exists, not whether it is a regular file. The folder therefore
// ends the search, the file in the working folder is not read, and the defaults remain, here
// without an exception.
TEST_F(ConfigTest, AFolderInTheUserHomeCountsAsTheFile) {
    const fs::path folder = root_ / "xdg" / "velksdk" / "velksdk_config.toml";
    fs::create_directories(folder);
    WriteTagged(root_ / "cwd" / "velksdk_config.toml", "cwd");
    xdg_.Set((root_ / "xdg").string());
    Capture capture;
    const Config config = Config::Builder("velksdk_config.toml");
    EXPECT_EQ(config.FirmwarePath(), root_ / "cwd" / ".");
    EXPECT_TRUE(capture.Has(9, "Using configuration file '" + folder.string() + "'."));
}

TEST_F(ConfigTest, FailuresThatStopTheContext) {
    // An invalid pattern.
    EXPECT_THROW(BuildFrom("[conf]\nchip_config_regex = \"(\"\n"), std::regex_error);
    // A status query that fails for another reason than absence.
    fs::create_symlink(root_ / "loop_b", root_ / "loop_a");
    // The two links point at each other, so resolving either one fails with an error that differs
    // from "not found". Such an error is thrown on and not treated as a missing file.
    fs::create_symlink(root_ / "loop_a", root_ / "loop_b");
    env_.Set((root_ / "loop_a").string());
    EXPECT_THROW(Config::Builder("velksdk_config.toml"), fs::filesystem_error);
}

TEST_F(ConfigTest, PatternsBeyondTheCompilerBoundsAreRefusedLikeInvalidOnes) {
    // Wraps one letter in the given number of groups: a depth of 2 gives "((a))".
    const auto nested = [](std::size_t depth) { return std::string(depth, '(') + "a" + std::string(depth, ')'); };
    std::string escaped;  // literal parentheses are no groups
    for (int i = 0; i < 150; ++i)
        escaped += "\\(";
    using std::regex_constants::error_backref;
    using std::regex_constants::error_badbrace;
    using std::regex_constants::error_complexity;
    struct Case {
        std::string pattern;
        bool refused;
        std::regex_constants::error_type error = error_complexity;
    };
    // The rows sit on both sides of each bound: 100 nested groups pass and 101 do not, 1024
    // characters pass and 1025 do not. Depth 101 makes just 203 characters, so it is the nesting
    // that is refused there. Escaped parentheses and those inside brackets do not count as
    // nesting. 4294967298 is 2 to the power of 32 plus 2, which cut to 32 bits would leave 2; in
    // the same way \4294967297 would turn into the valid \1.
    const Case cases[] = {
        {nested(50000), true},  // deep enough to overflow the compiler's stack
        {nested(101), true},
        {nested(100), false},
        {std::string(1025, 'a'), true},
        {std::string(1024, 'a'), false},
        {escaped, false},
        {"[" + std::string(150, '(') + "]x", false},
        // Numbers the compiler would overflow or cut ("a{4294967298}" would repeat twice).
        {"a{4294967298}", true, error_badbrace},
        {"a{1,12345678901234567890}", true, error_badbrace},
        {"a{99}", false},
        {"(a)\\4294967297", true, error_backref},
        {"(a)\\1", false},
        {"serial_12345678901234", false},  // a literal number is no count
    };
    for (const Case& c : cases) {
        // Shows the first 40 characters and the length, as the longest pattern has 100001
        // characters.
        SCOPED_TRACE(c.pattern.substr(0, 40) + " (" + std::to_string(c.pattern.size()) + " characters)");
        // A literal TOML string again, so that backslashes need no second escaping. A pattern with
        // a single quote would end it early.
        const std::string toml = "[conf]\nchip_config_regex = '" + c.pattern + "'\n";
        if (c.refused) {
            // Caught by hand because the error code matters too, which EXPECT_THROW does not look
            // at.
            try {
                BuildFrom(toml);
                ADD_FAILURE() << "pattern accepted";
            } catch (const std::regex_error& e) {
                EXPECT_EQ(e.code(), c.error);
            }
        } else {
            const Config config = BuildFrom(toml);
            EXPECT_TRUE(config.ChipConfigRegex().has_value());
        }
    }
}

// Config keeps the folders relative and makes them absolute in each getter call, so one object
// gives different answers before and after a change of the working folder.
TEST_F(ConfigTest, FoldersFollowTheWorkingFolderAtTheTimeOfTheCall) {
    const Config config;  // defaults
    EXPECT_EQ(config.FirmwarePath(), root_ / "cwd" / ".");
    fs::current_path(root_ / "home");
    EXPECT_EQ(config.FirmwarePath(), root_ / "home" / ".");
    EXPECT_EQ(config.ScriptPath(), root_ / "home" / ".");
    EXPECT_EQ(config.ChipConfigPath(), root_ / "home" / ".");
    EXPECT_FALSE(config.IsScriptingEnabled());
    EXPECT_FALSE(config.ChipConfigRegex());
}

TEST_F(ConfigTest, ThreadingCoresFromTheFile) {
    const Config config = BuildFrom("[conf]\nthreading_core = \"1, 0\"\n");
    const auto cores = config.ThreadingCoreConfig();
    // Core 1 exists only with two or more processors. The expected order shows that the cores come
    // back sorted, not in the order of the text.
    if (CoreSet::SystemProcessors() >= 2) {
        EXPECT_EQ(std::vector<std::uint16_t>(cores.begin(), cores.end()), (std::vector<std::uint16_t>{0, 1}));
    }
}

// The number of processors is passed in as 8, which makes the results independent of the machine.
TEST(CoreSet, ParsingOnEightProcessors) {
    using V = std::vector<std::uint16_t>;
    const V all = {0, 1, 2, 3, 4, 5, 6, 7};
    struct Case {
        std::string text;
        V want;
        std::vector<std::string> warnings;
    };
    // An entry that cannot be used is skipped, and if nothing is left the result is all eight
    // cores. Cores beyond the last one, 7, are dropped without a warning, and "6-9" as a whole
    // falls away instead of giving 6 and 7. A number is read up to its first other character, so
    // "3abc" gives 3. "-1" is taken as a range with an empty start, hence the gap in its warning.
    // 70000 fits an int but not 16 bits, while 99999999999 does not even fit an int.
    const std::vector<Case> cases = {
        {"0-3, 6", {0, 1, 2, 3, 6}, {}},
        {"3-1", all, {"Invalid range format: 3-1, first number has to be smaller than the second one."}},
        {"3 - 3", all, {"Invalid range format: 3-3, first number has to be smaller than the second one."}},
        {"6-9", all, {}},
        {"2,2,1", {1, 2}, {}},
        {"", all, {}},
        {" , ,", all, {}},
        {"70000", all, {"String '70000' cannot be represented as unsigned 16bit value."}},
        {"3abc", {3}, {}},
        {"abc, 5", {5}, {"Unable to convert abc to an integer."}},
        {"99999999999", all, {"Unable to convert 99999999999 to an integer."}},
        {"-1", all, {"Unable to convert  to an integer."}},
        {"1--3", all, {"String '-3' cannot be represented as unsigned 16bit value."}},
        {"8", all, {}},
        {"7,0-1", {0, 1, 7}, {}},
        {"\t4", {4}, {}},
    };
    for (const auto& c : cases) {
        Capture capture;
        const CoreSet set(c.text, 8);
        const auto got = set.Get();
        EXPECT_EQ(V(got.begin(), got.end()), c.want) << "'" << c.text << "'";
        // The whole list of warnings is compared, so a surplus warning fails the case just like a
        // missing one.
        std::vector<std::string> warnings;
        for (const auto& l : capture.Lines())
            if (l.verbosity == -1) warnings.push_back(l.text);
        EXPECT_EQ(warnings, c.warnings) << "'" << c.text << "'";
    }
    // Even with a processor count of 0 the set is not empty but holds one core.
    EXPECT_EQ(CoreSet("", 0).Get().size(), 1u);
    EXPECT_EQ(CoreSet().Get().size(), CoreSet::SystemProcessors());
}

}  // namespace
