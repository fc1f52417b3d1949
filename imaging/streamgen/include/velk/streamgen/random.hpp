#pragma once

// A small, fast and fully deterministic random source: the same seed gives the same numbers on
// every platform and compiler (no standard distributions, whose results are implementation-defined).

#include <cstdint>

namespace velk::streamgen {

class Rng {
public:
    explicit Rng(uint64_t seed) noexcept {
        // splitmix64 fills the state of xoshiro256**.
        for (uint64_t& word : state_) {
            seed += 0x9E3779B97F4A7C15ull;
            uint64_t z = seed;
            z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
            z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
            word = z ^ (z >> 31);
        }
    }

    uint64_t Next() noexcept {
        const uint64_t result = Rotl(state_[1] * 5, 7) * 9;
        const uint64_t t = state_[1] << 17;
        state_[2] ^= state_[0];
        state_[3] ^= state_[1];
        state_[1] ^= state_[2];
        state_[0] ^= state_[3];
        state_[2] ^= t;
        state_[3] = Rotl(state_[3], 45);
        return result;
    }

    // Uniform in [0, n); 0 when n is 0.
    uint64_t Below(uint64_t n) noexcept {
        return static_cast<uint64_t>((static_cast<unsigned __int128>(Next()) * n) >> 64);
    }

    // Uniform in [lo, hi] (inclusive); lo when hi < lo.
    uint64_t Between(uint64_t lo, uint64_t hi) noexcept {
        if (hi <= lo) return lo;
        const uint64_t span = hi - lo;
        return span == UINT64_MAX ? Next() : lo + Below(span + 1);
    }

    // True with probability num / den.
    bool Chance(uint64_t num, uint64_t den) noexcept { return Below(den) < num; }

private:
    static constexpr uint64_t Rotl(uint64_t x, int k) noexcept { return (x << k) | (x >> (64 - k)); }

    uint64_t state_[4];
};

}  // namespace velk::streamgen
