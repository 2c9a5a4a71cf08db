// A viewer's input message: the JSON record of one control packet (key "t" names the verb).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace kovra {

/// Every field but `t` is optional; a present JSON null reads as absent.
struct InputMsg {
    std::string t;
    std::optional<double> x, y;
    std::optional<std::string> button;
    std::optional<int64_t> count;
    std::optional<double> dx, dy;
    std::optional<int64_t> code;
    std::optional<bool> down;
    std::optional<uint64_t> flags;
    std::optional<std::string> s;
    std::optional<std::string> app;
    std::optional<std::string> phase;
    std::optional<std::string> u;
    std::optional<std::string> ph;
    std::optional<int64_t> f;
    std::optional<int64_t> seq;
    std::optional<std::string> png;
    std::optional<int64_t> gk;
    std::optional<std::string> hk;
    std::optional<std::string> id;
    std::optional<int64_t> i;
    std::optional<int64_t> n;
    std::optional<std::string> b64;
    std::optional<std::string> g;
    std::optional<double> along, across;
    std::optional<bool> released;
    std::optional<bool> four;
    std::optional<int64_t> seen;
    std::optional<bool> concealed;
    std::optional<bool> dry;

    /// nullopt when the bytes are not a JSON object, "t" is missing or not a string, or a listed
    /// key has a value of the wrong JSON type (an integer key given a fraction, a flags word given
    /// a negative number). Unlisted keys are ignored.
    static std::optional<InputMsg> decode(std::string_view bytes);
};

} // namespace kovra
