/*
 * Checks, partly at compile time, that integers with different tags stay apart, and that a range
 * lifts its maximum to its minimum.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <limits>
#include <type_traits>

#include "velk/named_type.hpp"
#include "velk/range.hpp"

namespace {

struct APhantom {};
struct BPhantom {};
using A = velk::NamedType<std::uint16_t, APhantom>;
using B = velk::NamedType<std::uint16_t, BPhantom>;

TEST(NamedType, IsExplicitAndDoesNotMixTags) {
    static_assert(!std::is_convertible_v<std::uint16_t, A>);
    static_assert(!std::is_convertible_v<A, B>);
    // Rules out the explicit form B(a) too, which would compile if the conversion operator to the
    // integer were implicit.
    static_assert(!std::is_constructible_v<B, A>);
    static_assert(std::is_trivially_copyable_v<A>);
    constexpr A a{7};
    EXPECT_EQ(a.get(), 7);
    EXPECT_EQ(static_cast<std::uint16_t>(a), 7);
    EXPECT_LT(A{1}, A{2});
    EXPECT_EQ(A{3}, A{3});
}

TEST(Range, RaisesMaxToMin) {
    struct Case {
        int min, max, want_min, want_max;
    };
    for (const Case c : {Case{0, 10, 0, 10}, Case{5, 2, 5, 5}, Case{-3, -3, -3, -3}}) {
        const velk::range::Range<int> r(c.min, c.max);
        EXPECT_EQ(r.Min(), c.want_min);
        EXPECT_EQ(r.Max(), c.want_max);
    }
}

TEST(Range, NanMaximumBecomesMinimum) {
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // 1.0f < NaN is false, so std::max(min, max) returns its first argument; with the two
    // arguments swapped, the NaN would be kept.
    const velk::range::Range<float> r(1.0f, nan);
    EXPECT_EQ(r.Min(), 1.0f);
    EXPECT_EQ(r.Max(), 1.0f);
    const velk::range::Range<float> lower(2.5f, -1.0f);
    EXPECT_EQ(lower.Max(), 2.5f);
}

}  // namespace
