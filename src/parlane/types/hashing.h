#pragma once

// Hash mixing for the client's value types: every hash feeds its fields in declaration order.

#include <cstddef>
#include <functional>
#include <optional>
#include <string>
#include <vector>

namespace parlane {

class Hasher {
public:
    template <typename T> Hasher& combine(const T& value)
    {
        mix(std::hash<T> {}(value));
        return *this;
    }

    // 0 and -0 hash alike, as they compare equal.
    Hasher& combine(double value)
    {
        mix(std::hash<double> {}(value == 0.0 ? 0.0 : value));
        return *this;
    }

    // An optional contributes a presence marker and, when present, its value.
    template <typename T> Hasher& combine(const std::optional<T>& value)
    {
        combine(value.has_value());
        if (value) {
            combine(*value);
        }
        return *this;
    }

    // A list contributes its length, then its elements.
    template <typename T> Hasher& combine(const std::vector<T>& values)
    {
        combine(values.size());
        for (const auto& value : values) {
            combine(value);
        }
        return *this;
    }

    std::size_t finalize() const { return state_; }

private:
    void mix(std::size_t h) { state_ ^= h + 0x9e3779b97f4a7c15ULL + (state_ << 6) + (state_ >> 2); }

    std::size_t state_ = 0;
};

} // namespace parlane
