// How this computer's clipboard goes to the viewed one: the send plan, the image push in flight
// and the text push queued while no transport exists. Times are seconds on the caller's clock.
#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace kovra::viewer {

struct ClipSendPlan {
    enum class Kind { image, tooBig, text, nothing };
    Kind kind = Kind::nothing;
    bool chunked = false; // image
    std::int64_t bytes = 0; // tooBig
    friend bool operator==(const ClipSendPlan&, const ClipSendPlan&) = default;
};

namespace ClipSend {
inline constexpr std::int64_t maxImageBytes = 2'000'000;
inline constexpr std::int64_t singlePacketBase64Budget = 12'000;
/// Base64 characters of `bytes` bytes, saturating instead of overflowing.
std::int64_t base64Size(std::int64_t bytes);
bool fitsSinglePacket(std::int64_t bytes, std::int64_t budget);
ClipSendPlan plan(std::optional<std::int64_t> imageBytes, bool hasText, std::int64_t maxImageBytes,
    std::int64_t singlePacketBase64Budget);
} // namespace ClipSend

struct ClipInFlight {
    static constexpr double receiptWindow = 60;
    struct Push {
        std::optional<std::string> imageID;
        std::int64_t bytes = 0;
        double at = 0;
        friend bool operator==(const Push&, const Push&) = default;
    };
    struct Notice {
        bool ourPush = false;
        std::optional<std::string> imageID;
        std::int64_t bytes = 0;
        std::int64_t ms = 0; // never negative, even after a clock step
        friend bool operator==(const Notice&, const Notice&) = default;
    };

    std::optional<Push> push;
    std::optional<std::string> confirmedImageID;

    void sent(std::optional<std::string> imageID, std::int64_t bytes, double now);
    std::optional<double> stillOnItsWay(const std::string& imageID, double now) const;
    bool confirmed(const std::string& imageID) const;
    Notice notice(bool byPush, double now);
};

struct ClipPushQueue {
    static constexpr double resendInterval = 2;
    std::optional<std::string> pending;
    std::int64_t pendingChangeCount = 0;
    double nextAttemptAt = 0;

    bool hasPending() const { return pending.has_value(); }
    void stage(std::string text, std::int64_t changeCount, double now);
    void sent(std::int64_t changeCount);
    std::optional<std::string> due(double now);
    void transportReady(double now);
    void clear() { *this = ClipPushQueue {}; }
};

} // namespace kovra::viewer
