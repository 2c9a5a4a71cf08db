#include "app/ui/session/window_state_memory.h"

#include <cmath>
#include <cstdio>

namespace kovra::ui {

std::string frameText(const QRect& frame)
{
    char text[96];
    std::snprintf(
        text, sizeof text, "{{%d, %d}, {%d, %d}}", frame.x(), frame.y(), frame.width(), frame.height());
    return text;
}

QRect parseFrameText(const std::string& text)
{
    double x = 0, y = 0, w = 0, h = 0;
    char tail = 0;
    if (std::sscanf(text.c_str(), " {{%lf , %lf }, {%lf , %lf }}%c", &x, &y, &w, &h, &tail) != 4)
        return {};
    for (const double v : { x, y, w, h }) {
        if (!std::isfinite(v) || std::fabs(v) > 1e6)
            return {};
    }
    if (w < 0 || h < 0)
        return {};
    return QRect(int(std::lround(x)), int(std::lround(y)), int(std::lround(w)), int(std::lround(h)));
}

int screenIndexFor(const QRect& frame, const std::vector<DisplayArea>& screens)
{
    int best = -1;
    long long bestArea = 0;
    for (size_t i = 0; i < screens.size(); ++i) {
        const QRect overlap = screens[i].frame.intersected(frame);
        const long long area = overlap.isEmpty() ? 0 : 1LL * overlap.width() * overlap.height();
        if (area > bestArea) {
            best = int(i);
            bestArea = area;
        }
    }
    return best;
}

SessionDisplayState SessionDisplayState::read(const platform::Defaults& defaults, const std::string& stateKey)
{
    SessionDisplayState record;
    if (const auto value = defaults.value(keyFor(stateKey)); value && value->canConvert<QVariantMap>())
        record.values_ = value->toMap();
    return record;
}

bool SessionDisplayState::write(const platform::Defaults& defaults, const std::string& stateKey) const
{
    return defaults.setValue(keyFor(stateKey), values_);
}

namespace {

std::optional<std::string> textAt(const QVariantMap& map, const QString& key)
{
    const auto it = map.find(key);
    if (it == map.end() || it->typeId() != QMetaType::QString)
        return std::nullopt;
    return it->toString().toStdString();
}

QVariantMap mapAt(const QVariantMap& map, const QString& key)
{
    const auto it = map.find(key);
    if (it == map.end() || it->typeId() != QMetaType::QVariantMap)
        return {};
    return it->toMap();
}

bool usable(const QRect& r)
{
    return r.width() > 200 && r.height() > 150;
}

} // namespace

std::optional<QRect> SessionDisplayState::frame() const
{
    const auto text = textAt(values_, "frame");
    return text ? std::optional<QRect>(parseFrameText(*text)) : std::nullopt;
}

std::optional<QRect> SessionDisplayState::frameOn(const std::string& uuid) const
{
    const auto text = textAt(mapAt(values_, "frames"), QString::fromStdString(uuid));
    return text ? std::optional<QRect>(parseFrameText(*text)) : std::nullopt;
}

std::optional<DisplayMode> SessionDisplayState::mode(const std::optional<std::string>& uuid) const
{
    if (!uuid)
        return std::nullopt;
    const auto text = textAt(mapAt(values_, "modes"), QString::fromStdString(*uuid));
    if (text == std::optional<std::string>("full"))
        return DisplayMode::full;
    if (text == std::optional<std::string>("windowed"))
        return DisplayMode::windowed;
    return std::nullopt;
}

std::optional<bool> SessionDisplayState::legacyFullScreen() const
{
    const auto it = values_.find("fs");
    if (it == values_.end() || it->typeId() != QMetaType::Bool)
        return std::nullopt;
    return it->toBool();
}

bool SessionDisplayState::minimized() const
{
    const auto it = values_.find("minimized");
    return it != values_.end() && it->typeId() == QMetaType::Bool && it->toBool();
}

void SessionDisplayState::saveFrame(const QRect& frame, const std::optional<std::string>& uuid)
{
    values_.remove("screen"); // obsolete
    const QString text = QString::fromStdString(frameText(frame));
    values_["frame"] = text;
    QVariantMap frames = mapAt(values_, "frames");
    if (uuid)
        frames[QString::fromStdString(*uuid)] = text;
    if (!frames.isEmpty())
        values_["frames"] = frames;
}

void SessionDisplayState::setMode(DisplayMode mode, const std::string& uuid)
{
    QVariantMap modes = mapAt(values_, "modes");
    modes[QString::fromStdString(uuid)] = mode == DisplayMode::full ? "full" : "windowed";
    values_["modes"] = modes;
    values_["fs"] = mode == DisplayMode::full;
}

void SessionDisplayState::setMinimized(bool minimized)
{
    values_["minimized"] = minimized;
}

std::optional<Placement> placeWindow(
    const SessionDisplayState& record, const std::vector<DisplayArea>& all, const QSize& currentSize)
{
    std::vector<DisplayArea> screens;
    for (const auto& s : all) {
        if (s.real)
            screens.push_back(s);
    }
    if (screens.empty())
        screens = all;
    if (screens.empty())
        return std::nullopt;
    const DisplayArea& primary = screens.front();
    std::optional<QRect> candidate;
    if (primary.uuid) {
        if (const auto own = record.frameOn(*primary.uuid); own && usable(*own))
            candidate = own;
    }
    if (!candidate)
        candidate = record.frame();
    Placement placement;
    const int primaryIndex = int(&primary - screens.data());
    if (candidate && usable(*candidate) && screenIndexFor(*candidate, screens) == primaryIndex) {
        placement.frame = *candidate;
        placement.how = "primary display; saved frame already there";
    } else {
        QSize size = candidate && usable(*candidate) ? candidate->size() : currentSize;
        const QRect area = primary.visible.isEmpty() ? primary.frame : primary.visible;
        size = size.boundedTo(area.size());
        // Centred, halves rounded away from zero.
        const double x = area.x() + (area.width() - size.width()) / 2.0;
        const double y = area.y() + (area.height() - size.height()) / 2.0;
        placement.frame = QRect(QPoint(int(std::round(x)), int(std::round(y))), size);
        placement.how = "primary display";
    }
    // Index into the caller's list, not the filtered one.
    for (size_t i = 0; i < all.size(); ++i) {
        if (all[i].number == primary.number && all[i].frame == primary.frame) {
            placement.screenIndex = int(i);
            break;
        }
    }
    return placement;
}

OpeningDecision decideOpening(const SessionDisplayState& record, const std::optional<std::string>& display,
    bool automatic, bool alwaysFullScreen, bool alwaysForAll, std::optional<bool> legacy)
{
    using Kind = OpeningDecision::Kind;
    if (record.minimized() && automatic)
        return { Kind::stayMinimized, "he left it minimized" };
    if (alwaysFullScreen || alwaysForAll)
        return { Kind::fullScreen,
            alwaysForAll ? "always open in full screen (Preferences)"
                         : "always open in full screen (this device)" };
    const auto mode = record.mode(display);
    if (mode == DisplayMode::windowed)
        return { Kind::windowed, "he left it windowed on this display" };
    if (mode == DisplayMode::full)
        return { Kind::fullScreen, "he left it full screen on this display" };
    if (legacy)
        return *legacy ? OpeningDecision { Kind::fullScreen, "it was in full screen before the move" }
                       : OpeningDecision { Kind::windowed, "it was windowed before the move" };
    if (record.legacyFullScreen() == std::optional<bool>(true))
        return { Kind::fullScreen, "saved fs=true" };
    return { Kind::windowed, "nothing saved for this display" };
}

std::set<std::string> realDisplayIds(const std::vector<DisplayArea>& screens)
{
    std::set<std::string> out;
    for (const auto& screen : screens)
        if (screen.real && screen.uuid)
            out.insert(*screen.uuid);
    return out;
}

std::optional<std::string> moveHomeWhy(
    const std::set<std::string>& before, const std::vector<DisplayArea>& screens, int windowScreen)
{
    const auto now = realDisplayIds(screens);
    std::optional<std::string> home;
    for (const auto& screen : screens) {
        if (screen.real) {
            home = screen.uuid;
            break;
        }
    }
    if (!home || !now.contains(*home))
        return std::nullopt;
    const DisplayArea* current = windowScreen >= 0 && size_t(windowScreen) < screens.size()
        ? &screens[size_t(windowScreen)]
        : nullptr;
    const std::string where
        = "; it is on " + (current && !current->name.empty() ? current->name : "another screen");
    if (current && !current->real)
        return "it is on a screen Kovra made" + where;
    if (before.contains(*home) || (current && current->uuid == home))
        return std::nullopt;
    return "that display just arrived" + where;
}

QRect homeFrame(const SessionDisplayState& record, const DisplayArea& home, const QSize& currentSize)
{
    const auto fits = [&](const std::optional<QRect>& frame) {
        return frame && frame->width() > 200 && frame->height() > 150 && frame->intersects(home.frame);
    };
    if (home.uuid) {
        if (const auto own = record.frameOn(*home.uuid); fits(own))
            return *own;
    }
    QSize size = currentSize;
    if (const auto last = record.frame(); fits(last))
        size = last->size();
    const QRect area = home.visible.isEmpty() ? home.frame : home.visible;
    size = size.boundedTo(area.size());
    const double x = area.x() + (area.width() - size.width()) / 2.0;
    const double y = area.y() + (area.height() - size.height()) / 2.0;
    return QRect(QPoint(int(std::round(x)), int(std::round(y))), size);
}

ExitCause classifyExit(const std::optional<FullScreenAsk>& ask, double now, bool movingHome, bool closed)
{
    static const std::string unasked = "nothing asked it to; the window manager took it out of full screen";
    if (movingHome)
        return { "Kovra's own move", false };
    if (closed)
        return { "the window is closing", false };
    if (!ask)
        return { unasked, false };
    const double age = now - ask->at;
    if (age < 0 || age > 1.0)
        return { unasked, false };
    if (!ask->whileFullScreen)
        return { "the last press asked to enter full screen, not to leave it", false };
    switch (ask->asker) {
    case FullScreenAsk::Asker::titleButton:
        return { "the title bar button", true };
    case FullScreenAsk::Asker::menu:
        return { "the View menu", true };
    case FullScreenAsk::Asker::chord:
        return { "the full-screen chord", true };
    case FullScreenAsk::Asker::barButton:
        return { "the full screen button", true };
    case FullScreenAsk::Asker::program:
        return { "Kovra asked, not the person", false };
    case FullScreenAsk::Asker::other:
        break;
    }
    return { "a caller Kovra does not know", false };
}

} // namespace kovra::ui
