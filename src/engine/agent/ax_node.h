// One element of another program's window as the agent verbs read it (`AXNode`), its JSON form,
// element paths, and the pure rules of the element search: matching a role and label, ranking
// candidates, picking one target or refusing to guess, and the order of the top level.
#pragma once

#include "platform/screen_capture.h"

#include <nlohmann/json.hpp>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <variant>
#include <vector>

namespace kovra {

struct AXNode {
    std::vector<int> path;
    std::string role;
    std::string title;
    std::string desc;
    std::string value;
    std::string identifier;
    platform::CaptureRect frame;
    bool enabled = true;
    bool focused = false;
    /// The desktop accessibility bus's own role and action names ("push button", "click"): the
    /// reply carries them beside the element names above; empty where the backend has none.
    std::string atspiRole {};
    std::vector<std::string> atspiActions {};
    bool operator==(const AXNode&) const = default;

    /// The first non-empty of title, desc, identifier, value.
    std::string label() const;
    /// "title", "description", "identifier", "value" or "none".
    std::string labelFrom() const;
    /// The first non-empty of title, desc, identifier (never the value).
    std::string safeName() const;
    /// The reply form; value (and a value-derived label) cut to `maxValue` characters.
    nlohmann::json json(int maxValue) const;
};

namespace AXRules {

enum class Scope { all, windows, menubar };
std::optional<Scope> scopeFrom(const std::string& text);
std::string scopeText(Scope scope);

/// The outcome of choosing one target among candidates.
struct Pick {
    enum class Kind { hit, ambiguous, none, incomplete };
    Kind kind = Kind::none;
    int index = -1;
    std::string matchedBy; // "exact", "partial" or "role"
    std::vector<std::string> names; // ambiguous: up to five different names
    bool operator==(const Pick&) const = default;
};

const std::set<std::string>& interactiveRoles();
const std::set<std::string>& menuBarRoles();

/// The ellipsis character as "...", spaces and tabs trimmed, lower case.
std::string normalized(const std::string& text);
/// User-perceived characters (extended grapheme clusters).
std::size_t characterCount(const std::string& text);
std::string firstCharacters(const std::string& text, std::size_t count);

bool matches(
    const AXNode& node, const std::optional<std::string>& role, const std::optional<std::string>& label);
/// 0 (best) to 3.
int matchRank(const AXNode& node, const std::optional<std::string>& label);
std::vector<int> ranked(const std::vector<AXNode>& nodes, const std::optional<std::string>& label);
Pick pick(
    const std::vector<AXNode>& nodes, const std::optional<std::string>& label, bool exact, bool complete);
/// The indices of the application's children in search order.
std::vector<int> visitOrder(const std::vector<std::string>& roles, std::optional<int> focused, Scope scope);

std::optional<std::vector<int>> parsePath(const std::string& text);
std::string pathText(const std::vector<int>& path);

/// A frame number as an integer: truncated, 0 when not finite, clamped to 64 bits.
long long frameInteger(double v);

} // namespace AXRules

} // namespace kovra
