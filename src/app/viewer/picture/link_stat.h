// The host's own view of the sending side of a link ("linkstat" messages), read strictly, and the
// process-wide table of the latest one per viewed session.
#pragma once

#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::viewer {

class Clock;

struct LinkStat {
    static constexpr const char* verb = "linkstat";

    double at = 0; ///< wall seconds since 1970 when this viewer parsed it (never a time from the host)
    std::optional<std::string> leg;
    std::optional<std::int64_t> capFps;
    std::optional<std::int64_t> encFps;
    std::optional<double> encMs;
    std::optional<std::int64_t> w;
    std::optional<std::int64_t> h;
    std::optional<std::string> limited;
    std::optional<std::int64_t> targetKbps;
    std::optional<std::int64_t> sentKbps;
    std::optional<std::int64_t> bweKbps;
    std::optional<std::int64_t> nack;
    std::optional<std::int64_t> pli;
    bool operator==(const LinkStat&) const = default;

    /// A valid linkstat message ("t" exactly "linkstat", "v" 1 or more), else none. A member of the
    /// wrong type, negative or not finite is left absent; it never fails the whole message.
    static std::optional<LinkStat> parse(const nlohmann::json& message, const Clock& clock);
    static std::optional<LinkStat> parse(const nlohmann::json& message);
    /// The bytes as a JSON object, then `parse`.
    static std::optional<LinkStat> parse(std::string_view data);
    /// A number (not a boolean), finite and zero or more.
    static std::optional<double> nonNegative(const nlohmann::json& object, const char* key);
    /// A string trimmed of white space and line ends, when something is left.
    static std::optional<std::string> text(const nlohmann::json& object, const char* key);
};

/// Latest `LinkStat` per session key (the viewed device's name); any thread.
class LinkStatStore {
public:
    static LinkStatStore& shared();
    /// An empty key is ignored.
    void record(const LinkStat& stat, const std::string& room);
    std::optional<LinkStat> latest(const std::string& room) const;
    void clear(const std::string& room);

private:
    mutable std::mutex lock_;
    std::map<std::string, LinkStat> byRoom_;
};

} // namespace kovra::viewer
