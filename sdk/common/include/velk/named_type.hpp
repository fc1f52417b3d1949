#pragma once

#include <compare>
#include <concepts>
#include <functional>

namespace velk {

// Strong typedef of an integer: types with different tags do not convert into each other.
template <std::integral T, typename Phantom>
class NamedType {
public:
    using value_type = T;

    constexpr NamedType() noexcept = default;
    constexpr explicit NamedType(T value) noexcept : value_(value) {}

    [[nodiscard]] constexpr T get() const noexcept { return value_; }
    constexpr explicit operator T() const noexcept { return value_; }

    friend constexpr auto operator<=>(const NamedType&, const NamedType&) noexcept = default;

private:
    T value_{};
};

}  // namespace velk

template <std::integral T, typename Phantom>
struct std::hash<velk::NamedType<T, Phantom>> {
    std::size_t operator()(const velk::NamedType<T, Phantom>& v) const noexcept { return std::hash<T>{}(v.get()); }
};
