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

    std::string pill(const std::string& name, const PictureLossCause& cause, int seconds) const override;
    std::string title(const std::string& name, const PictureLossCause& cause, int seconds) const override;
    std::string body(const std::string& name, const PictureLossCause& cause, int seconds,
        std::optional<int> lastSeenAge) const override;
    std::string elapsed(const PictureLossCause& cause, int seconds) const override;
    std::string troubleBody(
        const std::string& name, int seconds, std::optional<int> lastSeenAge) const override;
};

} // namespace kovra::viewer
