// The words of connecting: the connect card's stage labels and the sentences about a host that
// does not answer, the card style the person chose, and what a typed entry is (code, link, room).
#pragma once

#include "platform/defaults.h"

#include <optional>
#include <string>
#include <variant>

namespace kovra {

/// Whether the host answers: connect progress, or silence for `waited` seconds.
struct HostWait {
    struct Stage {
        int stage = 0;
        bool operator==(const Stage&) const = default;
    };
    struct Absent {
        int waited = 0;
        std::optional<int> lastSeenAge; ///< whole seconds since the host was last online
        bool operator==(const Absent&) const = default;
    };
    std::variant<Stage, Absent> state;
    bool operator==(const HostWait&) const = default;

    static std::string stageLabel(int n, const std::string& name);
    static std::string absentSentence(const std::string& name, std::optional<int> lastSeenAge);
    /// The text of a picture lost for `seconds`.
    static std::string troubleBody(const std::string& name, int seconds, std::optional<int> lastSeenAge);
};

enum class ConnectCardStyle { bleed, rail, ring };
namespace ConnectCardStyles {
inline constexpr const char* key = "viewer.connect.card.style";
std::string rawValue(ConnectCardStyle style);
/// "rail" and "ring" choose those looks; anything else the bleed look.
ConnectCardStyle named(const std::optional<std::string>& text);
ConnectCardStyle current(const platform::Defaults& defaults = platform::Defaults::standard());
} // namespace ConnectCardStyles

/// What a person typed into the connect entry card.
enum class EntryKind { empty, code, link, room, invalid };
namespace EntryKinds {
/// The product's web domain; text holding it counts as a link.
inline constexpr const char* kWebDomain = "kovradesktop.com";
/// "ABCDEFGHJKLMNPQRSTUVWXYZ23456789".
inline constexpr const char* kCodeAlphabet = "ABCDEFGHJKLMNPQRSTUVWXYZ23456789";
EntryKind of(const std::string& text);
/// The six-character code in the text, upper-cased and without dashes, or none.
std::optional<std::string> code(const std::string& text);
/// The hint shown under the field for a kind.
std::string hint(EntryKind kind);
} // namespace EntryKinds

} // namespace kovra
