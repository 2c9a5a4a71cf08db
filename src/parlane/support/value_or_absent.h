// Per-field argument of the copy-with operations of option records: a new value, or keep the old one.
#pragma once

#include <utility>
#include <variant>

namespace parlane {

template <typename T> class ValueOrAbsent {
public:
    // `absent`: the copy keeps the field of the object being copied.
    static ValueOrAbsent absent() { return ValueOrAbsent(); }
    // `value(v)`: the copy takes `v`.
    static ValueOrAbsent value(T v) { return ValueOrAbsent(std::move(v)); }

    ValueOrAbsent() = default;
    ValueOrAbsent(T v)
        : m_value(std::in_place_index<0>, std::move(v))
    {
    }

    bool isAbsent() const { return m_value.index() == 1; }
    // The given value, or `current` when absent.
    T valueOr(T current) const { return isAbsent() ? std::move(current) : std::get<0>(m_value); }

    bool operator==(const ValueOrAbsent&) const = default;

private:
    std::variant<T, std::monostate> m_value { std::in_place_index<1> };
};

} // namespace parlane
