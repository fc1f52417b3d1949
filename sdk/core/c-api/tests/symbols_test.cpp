// The shared library's dynamic symbol table holds exactly the exported C functions.

#include <gtest/gtest.h>

#include <cstdio>
#include <fstream>
#include <set>
#include <sstream>
#include <string>

namespace {

std::set<std::string> ExpectedFunctions() {
    std::ifstream list(VELK_CAPI_EXPORTED_LIST);
    std::set<std::string> names;
    for (std::string line; std::getline(list, line);)
        if (!line.empty() && line.front() != '#') names.insert(line);
    return names;
}

// "address type name" lines of the defined dynamic symbols; the version suffix is cut.
std::set<std::string> DynamicSymbols(const std::string& library, std::string& types) {
    const std::string command = "nm -D --defined-only '" + library + "'";
    FILE* pipe = popen(command.c_str(), "r");
    std::set<std::string> names;
    if (pipe == nullptr) return names;
    char buffer[4096];
    std::string out;
    while (std::fgets(buffer, sizeof buffer, pipe) != nullptr)
        out += buffer;
    EXPECT_EQ(pclose(pipe), 0) << command;
    std::istringstream lines(out);
    for (std::string line; std::getline(lines, line);) {
        std::istringstream fields(line);
        std::string address, type, name;
        fields >> address >> type >> name;
        if (name.empty()) continue;
        if (const auto at = name.find('@'); at != std::string::npos) name.resize(at);
        names.insert(name);
        types += type;
    }
    return names;
}

TEST(SharedLibrary, DynamicSymbolsAreTheExportedFunctions) {
    const std::set<std::string> expected = ExpectedFunctions();
    ASSERT_EQ(expected.size(), 218u);
    std::string types;
    const std::set<std::string> symbols = DynamicSymbols(VELK_CAPI_LIBRARY, types);
    EXPECT_EQ(symbols, expected);
    // Functions only: no data, no weak or unique (template, inline) symbols.
    EXPECT_EQ(types, std::string(symbols.size(), 'T'));
}

}  // namespace
