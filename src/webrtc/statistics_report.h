// Statistics of a peer connection as entries keyed by id, with the W3C type names and member
// names ("inbound-rtp" / "bytesReceived", "candidate-pair" / "currentRoundTripTime", …).
#pragma once

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kovra::webrtc {

using StatisticsValue
    = std::variant<bool, int64_t, uint64_t, double, std::string, std::map<std::string, double>>;

struct Statistics {
    std::string id;
    std::string type;
    double timestamp_us = 0;
    std::map<std::string, StatisticsValue> values;

    /// The member as a number (any numeric alternative), or nullopt.
    std::optional<double> number(const std::string& key) const;
    /// The member as text, or nullopt.
    std::optional<std::string> text(const std::string& key) const;
};

struct StatisticsReport {
    double timestamp_us = 0;
    std::map<std::string, Statistics> statistics;

    /// Every entry of a type, in id order.
    std::vector<const Statistics*> ofType(const std::string& type) const;
};

} // namespace kovra::webrtc
