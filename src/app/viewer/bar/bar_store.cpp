#include "app/viewer/bar/bar_store.h"

#include "app/viewer/bar/stored_values.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <set>

namespace kovra {

namespace {

constexpr const char* kPlacementKey = "viewer.bar.placement";
constexpr const char* kSizeKey = "viewer.bar.size";
constexpr const char* kDetachedKey = "viewer.bar.detached";
constexpr const char* kVerticalKey = "viewer.bar.detachedVertical";
constexpr const char* kTouchKey = "viewer.bar.touchSize";
constexpr const char* kBelowKey = "viewer.bar.belowMenuBar";
constexpr const char* kRehomedKey = "viewer.bar.rehomed.133";

struct AnchorRow {
    const char* raw;
    const char* label;
    const char* menuTitle;
    const char* glyph;
    Qt::Alignment alignment;
};

const AnchorRow& row(BarAnchor anchor)
{
    static const AnchorRow rows[] = {
        { "topLeading", "Top left", "Top left", "arrow.up.to.line.compact", Qt::AlignTop | Qt::AlignLeft },
        { "topCenter", "Top center", "Top center", "arrow.up.to.line.compact",
            Qt::AlignTop | Qt::AlignHCenter },
        { "topTrailing", "Top right", "Top right", "arrow.up.to.line.compact",
            Qt::AlignTop | Qt::AlignRight },
        { "leadingTop", "Left top", "Left edge, upper", "arrow.left.to.line.compact",
            Qt::AlignTop | Qt::AlignLeft },
        { "leadingCenter", "Left center", "Left edge", "arrow.left.to.line.compact",
            Qt::AlignVCenter | Qt::AlignLeft },
        { "leadingBottom", "Left bottom", "Left edge, lower", "arrow.left.to.line.compact",
            Qt::AlignBottom | Qt::AlignLeft },
        { "trailingTop", "Right top", "Right edge, upper", "arrow.right.to.line.compact",
            Qt::AlignTop | Qt::AlignRight },
        { "trailingCenter", "Right center", "Right edge", "arrow.right.to.line.compact",
            Qt::AlignVCenter | Qt::AlignRight },
        { "trailingBottom", "Right bottom", "Right edge, lower", "arrow.right.to.line.compact",
            Qt::AlignBottom | Qt::AlignRight },
        { "bottomLeading", "Bottom left", "Bottom left", "arrow.down.to.line.compact",
            Qt::AlignBottom | Qt::AlignLeft },
        { "bottomCenter", "Bottom center", "Bottom center", "arrow.down.to.line.compact",
            Qt::AlignBottom | Qt::AlignHCenter },
        { "bottomTrailing", "Bottom right", "Bottom right", "arrow.down.to.line.compact",
            Qt::AlignBottom | Qt::AlignRight },
    };
    return rows[static_cast<int>(anchor)];
}

double clampedZoneLength(double whole)
{
    return std::max(44.0, std::min(158.0, (whole - 104.0) / 3.0));
}

// The older placement form: an edge ("dock") and a position along it ("unit", x first).
BarAnchor anchorFromDock(const nlohmann::json& object)
{
    std::string dock = "top";
    if (const auto it = object.find("dock"); it != object.end() && it->is_string())
        dock = it->get<std::string>();
    std::optional<double> x;
    if (const auto it = object.find("unit"); it != object.end() && it->is_array() && it->size() == 2
        && (*it)[0].is_number() && (*it)[1].is_number())
        x = (*it)[0].get<double>();
    const auto along = [&](BarAnchor lead, BarAnchor centre, BarAnchor trail) {
        if (!x)
            return centre;
        return *x < 0.25 ? lead : *x > 0.75 ? trail : centre;
    };
    if (dock == "bottom")
        return along(BarAnchor::bottomLeading, BarAnchor::bottomCenter, BarAnchor::bottomTrailing);
    if (dock == "leading")
        return BarAnchor::leadingCenter;
    if (dock == "trailing")
        return BarAnchor::trailingCenter;
    return along(BarAnchor::topLeading, BarAnchor::topCenter, BarAnchor::topTrailing);
}

} // namespace

namespace BarAnchors {

std::string rawValue(BarAnchor anchor)
{
    return row(anchor).raw;
}

std::optional<BarAnchor> fromRaw(const std::string& raw)
{
    for (const BarAnchor a : all)
        if (raw == row(a).raw)
            return a;
    return std::nullopt;
}

std::string label(BarAnchor anchor)
{
    return row(anchor).label;
}
std::string menuTitle(BarAnchor anchor)
{
    return row(anchor).menuTitle;
}
std::string menuGlyph(BarAnchor anchor)
{
    return row(anchor).glyph;
}
Qt::Alignment alignment(BarAnchor anchor)
{
    return row(anchor).alignment;
}

bool isTopRow(BarAnchor a)
{
    return static_cast<int>(a) <= 2;
}
bool isBottomRow(BarAnchor a)
{
    return static_cast<int>(a) >= 9;
}
bool isSide(BarAnchor a)
{
    return !isTopRow(a) && !isBottomRow(a);
}

bool isLeading(BarAnchor a)
{
    return a == BarAnchor::topLeading || a == BarAnchor::bottomLeading || a == BarAnchor::leadingTop
        || a == BarAnchor::leadingCenter || a == BarAnchor::leadingBottom;
}

bool isTrailing(BarAnchor a)
{
    return a == BarAnchor::topTrailing || a == BarAnchor::bottomTrailing || a == BarAnchor::trailingTop
        || a == BarAnchor::trailingCenter || a == BarAnchor::trailingBottom;
}

QRectF zoneRect(BarAnchor anchor, const QSizeF& size, double topInset)
{
    const double W = size.width();
    const double H = size.height();
    if (!isSide(anchor)) {
        const double w = clampedZoneLength(W);
        const double y = isTopRow(anchor) ? topInset + 10 : H - 44;
        const double x = isLeading(anchor) ? 52 : isTrailing(anchor) ? W - 52 - w : (W - w) / 2;
        return QRectF(x, y, w, 34);
    }
    const double h = clampedZoneLength(H);
    const double x = isLeading(anchor) ? 10 : W - 44;
    double y = (H - h) / 2;
    if (anchor == BarAnchor::leadingTop || anchor == BarAnchor::trailingTop)
        y = 52;
    else if (anchor == BarAnchor::leadingBottom || anchor == BarAnchor::trailingBottom)
        y = H - 52 - h;
    return QRectF(x, y, 34, h);
}

} // namespace BarAnchors

std::string BarPlacement::toJson() const
{
    return nlohmann::json { { "anchor", BarAnchors::rawValue(anchor) } }.dump();
}

std::optional<BarPlacement> BarPlacement::fromJson(const std::string& text)
{
    const auto doc = nlohmann::json::parse(text, nullptr, false);
    if (doc.is_discarded() || !doc.is_object())
        return std::nullopt;
    if (const auto it = doc.find("anchor"); it != doc.end() && it->is_string())
        if (const auto anchor = BarAnchors::fromRaw(it->get<std::string>()))
            return BarPlacement { *anchor };
    return BarPlacement { anchorFromDock(doc) };
}

SessionBarStore& SessionBarStore::shared()
{
    static SessionBarStore* store = new SessionBarStore(platform::Defaults::standard());
    return *store;
}

SessionBarStore::SessionBarStore(platform::Defaults defaults, QObject* parent)
    : QObject(parent)
    , defaults_(std::move(defaults))
{
    detached_ = stored::asBool(defaults_.value(kDetachedKey)).value_or(false);
    detachedVertical_ = stored::asBool(defaults_.value(kVerticalKey)).value_or(true);
    touchSize_ = stored::asBool(defaults_.value(kTouchKey)).value_or(false);
    belowMenuBar_ = stored::asBool(defaults_.value(kBelowKey)).value_or(false);

    // Every installation that has not passed this step starts again from the default placement.
    if (stored::asBool(defaults_.value(kRehomedKey)) != std::optional<bool>(true)) {
        defaults_.setBool(kRehomedKey, true);
        defaults_.remove(kPlacementKey);
    }
    if (const auto text = defaults_.string(kPlacementKey))
        if (const auto placement = BarPlacement::fromJson(*text))
            placement_ = *placement;

    const auto storedSize = defaults_.string(kSizeKey);
    if (const auto size = storedSize ? sizeFromRaw(*storedSize) : std::nullopt) {
        size_ = *size;
    } else {
        if (stored::asBool(defaults_.value("viewer.bar.compact")) == std::optional<bool>(true))
            size_ = BarSize::small;
        else if (defaults_.string("viewer.bar.style") == std::optional<std::string>("minimal"))
            size_ = BarSize::medium;
        else
            size_ = BarSize::large;
        defaults_.setString(kSizeKey, sizeRaw(size_));
    }
}

bool SessionBarStore::compact() const
{
    return size_ == BarSize::micro || size_ == BarSize::small;
}

SessionBarStore::BarStyle SessionBarStore::style() const
{
    return size_ == BarSize::medium ? BarStyle::minimal : BarStyle::full;
}

void SessionBarStore::persist()
{
    defaults_.setString(kPlacementKey, placement_.toJson());
}

void SessionBarStore::setPlacement(BarPlacement placement)
{
    placement_ = placement;
    persist();
    emit changed();
}

void SessionBarStore::setSize(BarSize size)
{
    size_ = size;
    defaults_.setString(kSizeKey, sizeRaw(size));
    emit changed();
}

void SessionBarStore::setCompact(bool on)
{
    setSize(on ? BarSize::small : size_ == BarSize::medium ? BarSize::medium : BarSize::large);
}

void SessionBarStore::setDetached(bool on)
{
    detached_ = on;
    defaults_.setBool(kDetachedKey, on);
    emit changed();
}

void SessionBarStore::setDetachedVertical(bool on)
{
    detachedVertical_ = on;
    defaults_.setBool(kVerticalKey, on);
    emit changed();
}

void SessionBarStore::setTouchSize(bool on)
{
    touchSize_ = on;
    defaults_.setBool(kTouchKey, on);
    emit changed();
}

void SessionBarStore::setBelowMenuBar(bool on)
{
    belowMenuBar_ = on;
    defaults_.setBool(kBelowKey, on);
    emit changed();
}

std::string SessionBarStore::sizeRaw(BarSize size)
{
    switch (size) {
    case BarSize::micro:
        return "micro";
    case BarSize::small:
        return "small";
    case BarSize::medium:
        return "medium";
    case BarSize::large:
        break;
    }
    return "large";
}

std::optional<SessionBarStore::BarSize> SessionBarStore::sizeFromRaw(const std::string& raw)
{
    for (const BarSize s : { BarSize::micro, BarSize::small, BarSize::medium, BarSize::large })
        if (raw == sizeRaw(s))
            return s;
    return std::nullopt;
}

FloatingSurfaces& FloatingSurfaces::shared()
{
    static FloatingSurfaces* surfaces = new FloatingSurfaces();
    return *surfaces;
}

void FloatingSurfaces::claim(const std::string& id, BarAnchor anchor)
{
    claims_[id] = anchor;
    emit changed();
}

void FloatingSurfaces::unclaim(const std::string& id)
{
    if (claims_.erase(id))
        emit changed();
}

std::vector<BarAnchor> FloatingSurfaces::available(const std::string& id) const
{
    std::set<BarAnchor> held;
    for (const auto& [other, anchor] : claims_)
        if (other != id)
            held.insert(anchor);
    std::vector<BarAnchor> out;
    for (const BarAnchor a : BarAnchors::all)
        if (!held.count(a))
            out.push_back(a);
    if (out.empty())
        out.assign(BarAnchors::all.begin(), BarAnchors::all.end());
    return out;
}

} // namespace kovra
