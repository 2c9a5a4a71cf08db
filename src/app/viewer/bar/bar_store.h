// The session bar's place and look, shared by every session window: the twelve snap anchors with
// their names and drop zones, the four sizes, the stored placement and the registry through which
// floating surfaces keep out of each other's anchors. Main thread only.
#pragma once

#include "platform/defaults.h"

#include <QObject>
#include <QRectF>
#include <QSizeF>

#include <array>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

/// Twelve snap positions, in this order wherever all are walked.
enum class BarAnchor {
    topLeading,
    topCenter,
    topTrailing,
    leadingTop,
    leadingCenter,
    leadingBottom,
    trailingTop,
    trailingCenter,
    trailingBottom,
    bottomLeading,
    bottomCenter,
    bottomTrailing,
};

namespace BarAnchors {
inline constexpr std::array<BarAnchor, 12> all = { BarAnchor::topLeading, BarAnchor::topCenter,
    BarAnchor::topTrailing, BarAnchor::leadingTop, BarAnchor::leadingCenter, BarAnchor::leadingBottom,
    BarAnchor::trailingTop, BarAnchor::trailingCenter, BarAnchor::trailingBottom, BarAnchor::bottomLeading,
    BarAnchor::bottomCenter, BarAnchor::bottomTrailing };

std::string rawValue(BarAnchor anchor);
std::optional<BarAnchor> fromRaw(const std::string& raw);
/// "Top left" … (tooltip and accessibility).
std::string label(BarAnchor anchor);
/// The "Move Bar To" entry text and its symbol name.
std::string menuTitle(BarAnchor anchor);
std::string menuGlyph(BarAnchor anchor);
/// Alignment in the window as Qt flags.
Qt::Alignment alignment(BarAnchor anchor);

bool isTopRow(BarAnchor anchor);
bool isBottomRow(BarAnchor anchor);
bool isSide(BarAnchor anchor);
bool isLeading(BarAnchor anchor); ///< the left column and the left ends of the rows
bool isTrailing(BarAnchor anchor);

/// The anchor's drop zone in a content of `size` (y down); the side columns ignore `topInset`.
QRectF zoneRect(BarAnchor anchor, const QSizeF& size, double topInset);
} // namespace BarAnchors

/// The stored placement: {"anchor":"<raw>"}; the older {"dock", "unit"} form is read too.
struct BarPlacement {
    BarAnchor anchor = BarAnchor::topCenter;
    bool operator==(const BarPlacement&) const = default;

    std::string toJson() const;
    /// None when the text is not a JSON object.
    static std::optional<BarPlacement> fromJson(const std::string& text);
};

class SessionBarStore : public QObject {
    Q_OBJECT
public:
    enum class BarSize { micro, small, medium, large };
    enum class BarStyle { minimal, full };

    static SessionBarStore& shared();
    /// Loads from `defaults` at once (re-homing and migrating as needed).
    explicit SessionBarStore(platform::Defaults defaults, QObject* parent = nullptr);

    BarPlacement placement() const { return placement_; }
    BarSize size() const { return size_; }
    bool detached() const { return detached_; }
    bool detachedVertical() const { return detachedVertical_; }
    bool touchSize() const { return touchSize_; }
    bool belowMenuBar() const { return belowMenuBar_; }
    /// Micro or small.
    bool compact() const;
    BarStyle style() const;

    /// Each setter stores its key at once (also when the value is unchanged) and emits changed().
    void setPlacement(BarPlacement placement);
    void setSize(BarSize size);
    void setDetached(bool on);
    void setDetachedVertical(bool on);
    void setTouchSize(bool on);
    void setBelowMenuBar(bool on);
    /// True: small. False: medium stays medium, everything else becomes large.
    void setCompact(bool on);

    static std::string sizeRaw(BarSize size);
    static std::optional<BarSize> sizeFromRaw(const std::string& raw);

signals:
    void changed();

private:
    void persist();

    platform::Defaults defaults_;
    BarPlacement placement_;
    BarSize size_ = BarSize::large;
    bool detached_ = false;
    bool detachedVertical_ = true;
    bool touchSize_ = false;
    bool belowMenuBar_ = false;
};

/// Which anchors floating surfaces hold, by surface id.
class FloatingSurfaces : public QObject {
    Q_OBJECT
public:
    static constexpr const char* sessionBarId = "kovra.sessionBar";
    static FloatingSurfaces& shared();

    const std::map<std::string, BarAnchor>& claims() const { return claims_; }
    void claim(const std::string& id, BarAnchor anchor);
    void unclaim(const std::string& id);
    /// The anchors no other surface holds, in declaration order; all twelve when none is left.
    std::vector<BarAnchor> available(const std::string& id) const;

signals:
    void changed();

private:
    std::map<std::string, BarAnchor> claims_;
};

} // namespace kovra
