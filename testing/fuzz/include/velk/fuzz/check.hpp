#pragma once

// The checks of the fuzz targets: a failed one names its file, line and condition and aborts, so
// that libFuzzer keeps the input.

#include <cstdio>
#include <cstdlib>

namespace velk::fuzz {

[[noreturn]] inline void Fail(const char* what, const char* file, int line) {
    std::fprintf(stderr, "%s:%d: check failed: %s\n", file, line, what);
    std::abort();
}

}  // namespace velk::fuzz

#define VELK_FUZZ_FAIL(what) ::velk::fuzz::Fail((what), __FILE__, __LINE__)
#define VELK_FUZZ_CHECK(cond) ((cond) ? (void)0 : VELK_FUZZ_FAIL(#cond))
