// Follow-me between the person's computers: the switch. The verbs that mean the person's hands
// are here are control::InputVerbs.
#pragma once

#include <string>

namespace kovra::platform {
class Defaults;
}

namespace kovra::viewer {

class NotificationCenter;

namespace FollowMe {
inline constexpr const char* changed = "KovraFollowMeChanged";
/// "follow_me_between_macs"; true unless it holds the Boolean false.
bool enabled(const platform::Defaults& defaults);
/// Stores the switch and posts `changed` (no object).
void setEnabled(bool on, const platform::Defaults& defaults, NotificationCenter& notices);
} // namespace FollowMe

} // namespace kovra::viewer
