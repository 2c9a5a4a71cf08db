// The screen-control verbs of the agent interface: control/request asks through ScreenControl on
// the main thread, on one clock with the listener (the connection outlasts the consent panel, so
// the refusal or the lease is always written before it closes, and a lease whose reply could not
// be written is withdrawn); control/end ends the agent's lease.
#pragma once

#include "engine/agent/agent_verbs.h"

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace kovra {

namespace ControlVerbs {

/// How long control/request may wait for the main thread before it asks; past that nothing is
/// asked and the agent hears so.
inline constexpr std::chrono::seconds startWithin { 5 };

/// The listener's reply limit for control/request when the consent panel declines by itself
/// after `consentSeconds`: the wait for the main thread, the panel's time and 10 s more (its last
/// tick lands within a second of its deadline).
std::chrono::milliseconds replyLimit(double consentSeconds);

/// `replyLimit(consentSeconds)` for a control/request, none for any other request.
std::optional<std::chrono::milliseconds> replyLimitFor(const std::string& request, double consentSeconds);

/// Who asks in a control/request, as the consent panel names it: the agent's "requester" (cut to
/// 60 characters), or "An agent" when it gives none.
std::string requesterOf(const nlohmann::json& args);

/// Plugs control/request and control/end into `verbs`, served by ScreenControl::shared().
void plug(AgentVerbs& verbs);

} // namespace ControlVerbs

} // namespace kovra
