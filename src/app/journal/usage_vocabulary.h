// The fixed list of ids the usage journal records, with their labels and groups, the network paths
// a session runs over and the ways a connection attempt ends.
#pragma once

#include <optional>
#include <string>
#include <string_view>
#include <unordered_set>
#include <vector>

namespace kovra {

/// One vocabulary entry: the journal id, its label in the usage pane, its group, and whether it
/// counts a person's use of a control (ribbon, menu, settings and quality ids).
struct UsageDef {
    enum class Group { ribbon, menu, settings, quality, session, connect, leg };
    std::string id;
    std::string label;
    Group group = Group::ribbon;
    bool feature = false;

    static std::string_view groupText(Group group);
    static std::optional<Group> groupFromText(std::string_view text);
    bool operator==(const UsageDef&) const = default;
};

/// The network path of a session.
enum class UsageLeg { cable, lan, anywhere, relay };
/// "cable", "lan", "anywhere", "relay".
std::string_view usageLegText(UsageLeg leg);
std::optional<UsageLeg> usageLegFromRaw(std::string_view raw);
/// The connection code's display words, compared exactly: "Cable", "Wi-Fi", "Rozeruva", "Relay".
std::optional<UsageLeg> usageLegFromWord(std::string_view word);

/// How one connection attempt ended; its event id is "connect." + the word.
enum class UsageConnectOutcome { success, failed, timedOut, abandoned };
std::string_view usageOutcomeWord(UsageConnectOutcome outcome);

namespace UsageVocabulary {
/// The 59 entries in table order; built once, safe from any thread.
const std::vector<UsageDef>& vocabulary();
/// The ids of `vocabulary()` (exact, case-sensitive).
const std::unordered_set<std::string>& known();
bool isKnown(std::string_view id);
} // namespace UsageVocabulary

} // namespace kovra
