/*
 * Reads files whole and builds paths for test data and for scratch folders. Each scratch request
 * records its per-process root in a function-local static set, whose destructor deletes the
 * recorded trees at normal process exit.
 */
#include "velk/testing/files.hpp"

#include <gtest/gtest.h>
#include <unistd.h>

#include <fstream>
#include <iterator>
#include <mutex>
#include <set>

namespace velk::testing {

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

namespace {

// The processes' folders of MakeTestTempDir, removed at exit.
class TempRoots {
public:
    void Add(const std::filesystem::path& root) {
        std::lock_guard lock(mutex_);
        roots_.insert(root);
    }
    ~TempRoots() {
        for (const auto& root : roots_) {
            // The error-code overload keeps a failed removal from throwing out of the destructor,
            // which would terminate the process.
            std::error_code ec;
            std::filesystem::remove_all(root, ec);
        }
    }

private:
    std::mutex mutex_;
    std::set<std::filesystem::path> roots_;
};

TempRoots& Roots() {
    static TempRoots roots;
    return roots;
}

}  // namespace

std::filesystem::path MakeTestTempDir(const std::string& prefix, const std::string& name) {
    const std::filesystem::path root =
        std::filesystem::temp_directory_path() / (prefix + "_" + std::to_string(::getpid()));
    Roots().Add(root);
    // Outside a running test, as in a suite-wide set-up, current_test_info() is null and this name
    // stays.
    std::string test = "no-test";
    if (const auto* info = ::testing::UnitTest::GetInstance()->current_test_info())
        test = std::string(info->test_suite_name()) + "." + info->name();
    // Parameterised names hold '/'.
    for (char& c : test)
        if (c == '/') c = '_';
    const std::filesystem::path dir = root / test / name;
    // Asking twice for the same prefix and name within one test gives the same path, so the second
    // call wipes what the first one held.
    std::filesystem::remove_all(dir);
    std::filesystem::create_directories(dir);
    return dir;
}

std::filesystem::path ChipConfigFixture(const std::string& name) {
    return std::filesystem::path(VELK_TESTING_DATA) / "chip-config" / name;
}

}  // namespace velk::testing
