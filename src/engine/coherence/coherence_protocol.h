// The window protocol: the "coh." JSON messages with which a viewer and this host talk about
// single host windows (list, attach, detach, input, geometry, commands, reshapes; the roster and
// window changes back). One strict decoder: a known key of the wrong type, a verb outside the
// table or an enumeration text outside its list makes the whole message undecodable.
#pragma once

#include "engine/coherence/device_profile.h"

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace kovra::coherence {

enum class WindowClass { normal, ephemeral, sheet, panel, unknown };
std::string_view wireName(WindowClass c);
std::optional<WindowClass> windowClassFrom(std::string_view text);
/// Parent → sheet; level 0 normal; 1-8 and 19 panel; other levels below 20 unknown; 20+ ephemeral.
WindowClass classifyWindow(int64_t level, bool hasParent);
/// The viewer's own window manager places windows of this class (normal, panel).
bool localWindowManagerOwnsGeometry(WindowClass c);

enum class WindowCommand { close, minimize, deminimize, zoom, raise };
std::string_view wireName(WindowCommand c);
std::optional<WindowCommand> windowCommandFrom(std::string_view text);

enum class GoneReason { closed, attachFailed, noFrames, stopped, viewerGone };
std::string_view wireName(GoneReason r);
std::optional<GoneReason> goneReasonFrom(std::string_view text);
const std::vector<GoneReason>& allGoneReasons();

enum class InputKind { move, down, up, drag, scroll, key, text };
std::string_view wireName(InputKind k);
std::optional<InputKind> inputKindFrom(std::string_view text);

enum class CoherenceVerb {
    list,
    attach,
    detach,
    input,
    setGeometry,
    command,
    reshape,
    shapeResult,
    roster,
    windowNew,
    windowMeta,
    windowGone,
    restack,
    syncBegin,
    syncEnd,
};
std::string_view wireName(CoherenceVerb v);
std::optional<CoherenceVerb> verbFrom(std::string_view text);

/// A host window as viewers see it.
struct RemoteWindow {
    uint32_t windowID = 0;
    int32_t pid = 0;
    std::string bundleID;
    std::string appName;
    std::string title;
    WireRect frame;
    int64_t level = 0;
    WindowClass windowClass = WindowClass::normal;
    std::optional<uint32_t> ownerWindowID;
    bool isOnScreen = false;
    bool isMinimized = false;
    int64_t zOrder = 0;
    double scale = 1;
    bool everComposited = false;

    /// "window:" + bundle id + ":" + window id: the name of the window's video track.
    std::string trackName() const;
    bool operator==(const RemoteWindow&) const = default;
};
/// The track name of a window the host does not know.
std::string unknownTrackName(uint32_t windowID);

struct WindowInput {
    InputKind kind = InputKind::move;
    uint32_t windowID = 0;
    double x = 0;
    double y = 0;
    std::optional<int64_t> button;
    std::optional<double> dx;
    std::optional<double> dy;
    std::optional<uint16_t> keyCode;
    std::optional<uint64_t> modifiers;
    std::optional<std::string> text;
    std::optional<bool> down;
    bool operator==(const WindowInput&) const = default;
};

struct CoherenceMessage {
    CoherenceVerb t = CoherenceVerb::list;
    std::optional<std::vector<RemoteWindow>> windows;
    std::optional<RemoteWindow> window;
    std::optional<uint32_t> windowID;
    std::optional<WindowInput> input;
    std::optional<WireRect> frame;
    std::optional<WindowCommand> command;
    std::optional<std::vector<uint32_t>> zOrder;
    std::optional<uint64_t> seq;
    std::optional<DeviceProfile> device;
    std::optional<ReshapeResult> shaped;
    std::optional<bool> useVirtualDisplay;
    std::optional<FitPolicy> fit;
    std::optional<std::string> reason;

    CoherenceMessage() = default;
    explicit CoherenceMessage(CoherenceVerb verb)
        : t(verb)
    {
    }
    /// The gone reason "reason" names; none for an unset or other text.
    std::optional<GoneReason> goneReason() const;
    bool operator==(const CoherenceMessage&) const = default;
};

/// Why a packet is undecodable, worded as the host's log line wants it.
struct DecodeFailure {
    std::string description;
};

/// Encodes one message as compact JSON.
std::string encode(const CoherenceMessage& message);
std::variant<CoherenceMessage, DecodeFailure> decode(std::string_view bytes);
/// The "t" string alone; nullopt when the packet is not an object with a string "t".
std::optional<std::string> peekVerb(std::string_view bytes);
/// A double quote immediately followed by "coh." anywhere in the text.
bool containsMarker(std::string_view text);

// The record types on their own (tests and the viewer's tools).
std::string encode(const RemoteWindow& window);
std::variant<RemoteWindow, DecodeFailure> decodeWindow(std::string_view bytes);

} // namespace kovra::coherence
