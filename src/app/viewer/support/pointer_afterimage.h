// Whether the viewed Mac keeps drawing its own pointer into the picture, and the host's notice that
// a click landed on a prompt that takes only the keyboard.
#pragma once

#include "platform/defaults.h"

#include <nlohmann/json.hpp>

#include <optional>
#include <string>

namespace kovra::viewer {

class NotificationCenter;

class PointerAfterimage {
public:
    static constexpr const char* changed = "kovra.pointer.afterimage.changed";
    PointerAfterimage(platform::Defaults defaults, NotificationCenter& notices);
    static PointerAfterimage& shared();
    /// "viewer.pointer.afterimage"; when never written, the older "viewer_pointer" == "host".
    bool show() const;
    /// Stores the setting and announces it, also when unchanged.
    void setShow(bool on) const;

private:
    platform::Defaults defaults_;
    NotificationCenter& notices_;
};

struct PromptHint {
    std::string id; ///< fresh for every hint
    std::string text; ///< never empty
    bool operator==(const PromptHint&) const = default;
    /// A "hint" message for this seat (or for every seat), with a non-empty trimmed "message".
    static std::optional<PromptHint> from(const nlohmann::json& message, const std::string& me);
};

} // namespace kovra::viewer
