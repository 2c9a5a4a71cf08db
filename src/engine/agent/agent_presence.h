// Whether an agent may act now: the person's switch file (read afresh on every use), and the two
// presence rules over the hardware idle time and the lock: acting (Accessibility-style verbs, which
// a locked screen allows and "actWhilePresent" overrides) and raw clicks (which a granted screen
// control lease can also permit). Pure apart from the file read; any thread.
#pragma once

#include <nlohmann/json.hpp>

#include <filesystem>
#include <optional>
#include <string>

namespace kovra {

/// One rule's answer, with the reason the agent receives verbatim.
struct AgentRule {
    bool allowed = false;
    std::string reason;
    bool operator==(const AgentRule&) const = default;
};

namespace AgentSwitch {
/// "agent-verbs.json" in the product's shared folder; written only by the person.
std::filesystem::path path();
/// The file's object, read now; {} when missing or not an object.
nlohmann::json read(const std::filesystem::path& file = path());
/// `key` holds JSON true (anything else, or no file, is false).
bool flag(const nlohmann::json& switches, const char* key);
} // namespace AgentSwitch

namespace AgentPresence {
/// Seconds without human input after which the person counts as away.
inline constexpr double kIdleThreshold = 300;
AgentRule actAllowed(std::optional<double> idleSeconds, bool locked, bool whilePresent);
AgentRule clickAllowed(std::optional<double> idleSeconds, bool locked);
/// The text a raw click proceeds on: the rule's reason when it allows, else the lease's grant.
std::optional<std::string> rawClickBasis(
    const AgentRule& click, const std::optional<std::string>& leaseRequester);
} // namespace AgentPresence

} // namespace kovra
