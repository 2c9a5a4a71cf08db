// The drag helper's pure rules: which window is the System Settings window, when the panel must
// stand aside, where it goes (under the window, centred on its list column), when a frame counts
// as moved, when the panel may take the keyboard, how the accent is made legible, and the drag
// payload. Window frames are in desktop coordinates (origin top left, y down); placement works in
// screen coordinates (origin bottom left of the first screen, y up). Sizes in points.
#pragma once

#include <QColor>
#include <QRectF>
#include <QString>
#include <QUrl>

#include <cstdint>
#include <optional>
#include <set>
#include <string>
#include <vector>

class QMimeData;

namespace kovra {

/// One on-screen window as the rules see it.
struct VQDragWindowInfo {
    std::int32_t pid = 0;
    std::string owner; ///< the owning application's name; empty when unknown
    std::int64_t layer = 0; ///< 0 normal, higher floating and system levels
    QRectF frame; ///< desktop coordinates
    bool operator==(const VQDragWindowInfo&) const = default;
};

struct VQDragHelperRules {
    /// Window owners whose windows count as authorization prompts.
    static const std::set<std::string>& authOwnerNames();
    /// The window classes of the desktops' polkit authentication agents, lower case (an owner
    /// matches them in any case: toolkits capitalise the class).
    static const std::set<std::string>& polkitAgentClasses();
    /// `owner` is one of the above.
    static bool isAuthorizationOwner(const std::string& owner);
    /// The reason to stand aside, or none; `windows` front-most first.
    static std::optional<std::string> yieldReason(const std::vector<VQDragWindowInfo>& windows,
        std::optional<std::int32_t> settingsPID, std::int32_t own, std::optional<std::int32_t> secureInput);
    /// The largest layer-0 window of `settingsPID` above 300 x 300 points (first wins ties).
    static std::optional<QRectF> settingsWindowFrame(
        const std::vector<VQDragWindowInfo>& windows, std::optional<std::int32_t> settingsPID);
    /// Desktop to screen coordinates, `primaryHeight` being the first screen's height.
    static QRectF appKitRect(const QRectF& desktop, double primaryHeight);
    /// Screen to desktop coordinates (the inverse).
    static QRectF desktopRect(const QRectF& screen, double primaryHeight);
    /// Less than 0.75 points apart in x, y, width and height.
    static bool sameFrame(const QRectF& a, const QRectF& b);
    /// The panel's frame for a window `under` on the screen area `area` (both screen coordinates).
    static QRectF place(double height, const QRectF& under, const QRectF& area, std::optional<double> width);

    /// What the panel is handling when asked whether it may take the keyboard.
    enum class EventKind { none, leftMouseDown, rightMouseDown, otherMouseDown, keyDown, mouseMoved };
    /// True for the accessibility reader, or for a real mouse press in the panel itself.
    static bool mayTakeKeyboard(bool screenReaderOn, EventKind event, bool eventInPanel);
};

/// Legible accents: the WCAG relative luminance and a blend towards white (dark) or near-black
/// (light) until the colour reaches a contrast ratio against the card's ground.
struct VQDragHelperContrast {
    /// 0 for an invalid colour.
    static double luminance(const QColor& colour);
    static double ratio(const QColor& a, const QColor& b);
    static QColor background(bool dark);
    static QColor legibleNS(const QColor& colour, bool dark, double minimum);
};

/// What a drag of the app's tile carries: the item's file URL as a URI list, named after its file.
struct VQDragPayload {
    QUrl url;
    QString suggestedName;
    static VQDragPayload forItem(const std::string& path);
    /// A new mime record ("text/uri-list", plus the name as the suggested file name); caller owns it.
    QMimeData* mimeData() const;
};

} // namespace kovra
