#pragma once

// Saturating arithmetic for the size of a whole stream; a size that saturates fails when the
// stream's vectors grow to it.

#include <cstdint>

namespace velk::streamgen::tpx3 {

inline uint64_t MulSat(uint64_t a, uint64_t b) {
    uint64_t r = 0;
    return __builtin_mul_overflow(a, b, &r) ? UINT64_MAX : r;
}

}  // namespace velk::streamgen::tpx3
