// The words of a lost picture: the pill, the card's title, body and elapsed line for a host that
// announced it goes away, a dropped link, or a host that went silent. Pure.
#pragma once

#include "app/viewer/picture/link_trouble.h"

#include <cstdint>
#include <optional>
#include <string>

namespace kovra::viewer {

class HostAwayWording final : public TroubleWording {
public:
    /// The shared instance (the wording holds no state).
    static const HostAwayWording& shared();
    /// The "hostAway" kind's text ("restart" …) as a kind; none for any other text.
    static std::optional<HostAwayKind> kindNamed(const std::string& raw);
    /// The kind's raw text ("restart" …), as the "hostAway" message carries it.
    static std::string rawValue(HostAwayKind kind);
    /// A four-character code's bytes, highest first, as Mac OS Roman text; "" when they do not decode.
    static std::string fourCC(std::uint32_t code);
    /// The kind of the quit reason the session manager gave ("rest", "shut", "rlgo"/"logo"); none
    /// for no code, 0 or any other code.
    static std::optional<HostAwayKind> kindForQuitReason(std::optional<std::uint32_t> code);
    /// The kind to keep when a new notice arrives: "power" never replaces a specific kind.
    static HostAwayKind merge(std::optional<HostAwayKind> current, HostAwayKind incoming);
    /// "is restarting" …
    static std::string verb(HostAwayKind kind);

    std::string pill(const std::string& name, const PictureLossCause& cause, int seconds) const override;
    std::string title(const std::string& name, const PictureLossCause& cause, int seconds) const override;
    std::string body(const std::string& name, const PictureLossCause& cause, int seconds,
        std::optional<int> lastSeenAge) const override;
    std::string elapsed(const PictureLossCause& cause, int seconds) const override;
    std::string troubleBody(
        const std::string& name, int seconds, std::optional<int> lastSeenAge) const override;
};

} // namespace kovra::viewer
