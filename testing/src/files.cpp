#include "velk/testing/files.hpp"

#include <fstream>
#include <iterator>

namespace velk::testing {

std::string ReadFile(const std::filesystem::path& path) {
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

std::filesystem::path ChipConfigFixture(const std::string& name) {
    return std::filesystem::path(VELK_TESTING_DATA) / "chip-config" / name;
}

}  // namespace velk::testing
