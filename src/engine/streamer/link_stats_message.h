// The "linkstat" control message a leg sends its viewers once a second: capture and encode
// rates, encode time, frame size, quality limit and bitrates. Pure.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>

namespace kovra {

struct LinkStatSample {
    std::string leg;
    std::optional<int64_t> capFps;
    std::optional<int64_t> encFps;
    std::optional<double> encMs;
    std::optional<int64_t> w;
    std::optional<int64_t> h;
    std::optional<std::string> limited;
    std::optional<int64_t> targetKbps;
    std::optional<int64_t> sentKbps;
    std::optional<int64_t> bweKbps;
    std::optional<int64_t> nack;
    std::optional<int64_t> pli;
    bool operator==(const LinkStatSample&) const = default;
};

namespace LinkStatMessage {
inline constexpr const char* verb = "linkstat";
inline constexpr int version = 1;
inline constexpr double intervalSeconds = 1.0;
const std::set<std::string>& allKeys();
/// The message object: absent values (and a non-finite encMs, a blank leg or limited) left out.
nlohmann::json payload(const LinkStatSample& sample);
} // namespace LinkStatMessage

} // namespace kovra
