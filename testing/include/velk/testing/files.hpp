#pragma once

// Test support: files of the tests and the data they share.

#include <filesystem>
#include <string>

namespace velk::testing {

// The whole file as bytes; empty when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

// The chip configuration files shared by the loader and chip tests.
std::filesystem::path ChipConfigFixture(const std::string& name);

// A fresh empty folder for the running test: <tmp>/<prefix>_<pid>/<suite>.<test>/<name>. The
// process's folder <tmp>/<prefix>_<pid> and everything in it is removed when the process ends.
std::filesystem::path MakeTestTempDir(const std::string& prefix, const std::string& name);

}  // namespace velk::testing
