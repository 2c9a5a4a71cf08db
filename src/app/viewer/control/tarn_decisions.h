// Pure decisions of window teleport on the viewer: desktop input packets rewritten for one remote
// window, which windows are placeholders, tear-off links, the window a link means, and the window
// picker's offered and hidden lists.
#pragma once

#include "app/viewer/control/tarn_records.h"

#include <QString>
#include <QUrl>
#include <nlohmann/json.hpp>

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

namespace kovra::viewer::teleport {

// ---- input ----
struct NormPoint {
    double x = 0;
    double y = 0;
};
namespace TarnwellWindowInputTranslation {
/// One desktop packet → the per-window input objects (the "input" of a coh.input each), in order.
std::vector<nlohmann::json> packets(
    const nlohmann::json& packet, std::uint32_t windowID, std::optional<NormPoint> lastPointer);
} // namespace TarnwellWindowInputTranslation

// ---- placeholders ----
namespace TarnwellPlaceholder {
struct Facts {
    std::string title;
    std::optional<bool> isOnScreen;
    bool isMinimized = false;
    std::optional<bool> everComposited;
    static Facts of(const TarnWindow& w);
};
/// Some window of the roster says it was drawn.
bool hostSpeaksKey(const std::vector<Facts>& roster);
/// An untitled helper never worth tearing off; only on positive evidence from the host.
bool isPlaceholder(const Facts& facts, bool hostSpeaksKey);
} // namespace TarnwellPlaceholder

// ---- attention ----
namespace TarnwellAttention {
/// The open torn-off window a sheet owned by `owner` shows on: the owner itself when open, else an
/// open window of the same app standing exactly where the (normal, placed, sized) owner stands
/// with its size (the same window listed under another id); none otherwise.
std::optional<std::uint32_t> openAnchor(std::uint32_t owner, const std::vector<std::uint32_t>& openWindowIDs,
    const std::vector<TarnWindow>& known);
} // namespace TarnwellAttention

// ---- tear-off links ----
struct TarnwellTearoffLink {
    std::string host; // the viewed computer's device id
    std::string bundleID;
    std::optional<std::string> titleHint;
    bool operator==(const TarnwellTearoffLink&) const = default;

    /// "kovradesktop://tarnwell?host=…&bundle=…[&title=…]"; none when not a usable tear-off link.
    static std::optional<TarnwellTearoffLink> parse(const QUrl& url);
};
/// The link for a window (items in the order host, bundle, title; no title without a hint).
QUrl tearoffLinkFor(
    const std::string& host, const std::string& bundleID, const std::optional<std::string>& titleHint);

// ---- the opener's choice ----
struct TarnwellTearoffFailure {
    enum class Kind { noSession, noOpenWindow, seatOff };
    Kind kind = Kind::noSession;
    std::string payload;
    /// The sentence shown to the person.
    std::string message() const;
    bool operator==(const TarnwellTearoffFailure&) const = default;
};
/// A short app name from a bundle id or a program path.
std::string appLabel(const std::string& bundleOrPath);
namespace TarnwellTearoff {
/// The window of the roster a link means, or noOpenWindow.
std::variant<TarnWindow, TarnwellTearoffFailure> resolve(
    const TarnwellTearoffLink& link, const std::vector<TarnWindow>& roster);
} // namespace TarnwellTearoff

// ---- the window picker ----
struct PickerLists {
    std::vector<TarnWindow> offerable;
    std::vector<TarnWindow> placeholders; // the hidden group
};
/// Both lists from the roster and the search text (every candidate lands in exactly one).
PickerLists pickerLists(const std::vector<TarnWindow>& roster, const std::string& query);
struct HiddenLabel {
    std::string name;
    std::string sub;
};
HiddenLabel hiddenLabel(const TarnWindow& w, const std::vector<TarnWindow>& roster);
/// "k of n" for windows that look alike (same app, title and whole size), by window id.
std::map<std::uint32_t, std::string> duplicateBadges(const std::vector<TarnWindow>& windows);
/// The host answers at most this many names per "appIcon" ask.
inline constexpr std::size_t iconBatch = 32;

} // namespace kovra::viewer::teleport
