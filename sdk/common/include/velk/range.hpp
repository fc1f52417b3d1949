#pragma once

#include <algorithm>
#include <concepts>

namespace velk::range {

// Limits of a value. The maximum is raised to the minimum when it is smaller; for floats a NaN
// maximum is replaced by the minimum (the semantics of std::max(min, max)).
template <typename T>
requires std::integral<T> || std::floating_point<T>
class Range {
public:
    constexpr Range() noexcept = default;
    constexpr Range(T min, T max) noexcept : min_(min), max_(std::max(min, max)) {}

    [[nodiscard]] constexpr T Min() const noexcept { return min_; }
    [[nodiscard]] constexpr T Max() const noexcept { return max_; }

    friend constexpr bool operator==(const Range&, const Range&) noexcept = default;

private:
    T min_{};
    T max_{};
};

}  // namespace velk::range
