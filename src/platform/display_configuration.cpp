#include "platform/display_configuration.h"

#include <algorithm>

namespace kovra::platform {

std::shared_ptr<DisplayConfiguration> makeX11DisplayConfiguration(const std::string& displayName);

std::optional<DisplayTransaction> DisplayTransaction::begin(std::shared_ptr<DisplayConfiguration> facility)
{
    if (!facility || !facility->canBegin())
        return std::nullopt;
    return DisplayTransaction(std::move(facility));
}

int DisplayTransaction::mirror(uint32_t display, uint32_t master)
{
    const int error = facility_->checkMirror(display, master);
    if (error == 0)
        change_.mirrors.emplace_back(display, master);
    return error;
}

int DisplayTransaction::mode(uint32_t display, uint32_t modeId)
{
    const int error = facility_->checkMode(display, modeId);
    if (error == 0)
        change_.modes.emplace_back(display, modeId);
    return error;
}

int DisplayTransaction::origin(uint32_t display, int x, int y)
{
    const int error = facility_->checkOrigin(display);
    if (error == 0)
        change_.origins.push_back({ display, { x, y } });
    return error;
}

int DisplayTransaction::complete()
{
    if (change_.empty())
        return 0;
    const int error = facility_->apply(change_);
    change_ = {};
    return error;
}

std::shared_ptr<DisplayConfiguration> makeDisplayConfiguration(
    DisplayConfigurationBackend requested, const std::string& displayName)
{
    if (requested != DisplayConfigurationBackend::sim) {
        if (auto x11 = makeX11DisplayConfiguration(displayName))
            return x11;
        if (requested == DisplayConfigurationBackend::x11)
            return nullptr;
    }
    return std::make_shared<SimDisplayConfiguration>();
}

// ---- sim ----

SimDisplayConfiguration::SimDisplayConfiguration()
{
    screens_.push_back({ 1, { { 1, 1920, 1080, 1920, 1080, 60, true } }, 1, 0, 0, 0, false, 0, true });
}

SimDisplayConfiguration::Screen* SimDisplayConfiguration::find(uint32_t display)
{
    for (auto& s : screens_) {
        if (s.id == display && s.online)
            return &s;
    }
    return nullptr;
}

std::optional<std::vector<uint32_t>> SimDisplayConfiguration::onlineDisplays()
{
    std::lock_guard guard(lock_);
    if (listFails_)
        return std::nullopt;
    std::vector<uint32_t> ids;
    for (const auto& s : screens_) {
        if (s.online)
            ids.push_back(s.id);
    }
    return ids;
}

std::optional<std::vector<uint32_t>> SimDisplayConfiguration::activeDisplays()
{
    return onlineDisplays();
}

uint32_t SimDisplayConfiguration::mainDisplay()
{
    std::lock_guard guard(lock_);
    for (const auto& s : screens_) {
        if (s.online && s.master == 0)
            return s.id;
    }
    return 0;
}

std::optional<CaptureRect> SimDisplayConfiguration::bounds(uint32_t display)
{
    std::lock_guard guard(lock_);
    auto* s = find(display);
    if (!s || !s->current)
        return std::nullopt;
    for (const auto& m : s->modes) {
        if (m.id == *s->current)
            return CaptureRect { double(s->x), double(s->y), double(m.width), double(m.height) };
    }
    return std::nullopt;
}

std::vector<ScreenMode> SimDisplayConfiguration::modes(uint32_t display)
{
    std::lock_guard guard(lock_);
    auto* s = find(display);
    return s ? s->modes : std::vector<ScreenMode> {};
}

std::optional<ScreenMode> SimDisplayConfiguration::currentMode(uint32_t display)
{
    std::lock_guard guard(lock_);
    auto* s = find(display);
    if (!s || !s->current)
        return std::nullopt;
    for (const auto& m : s->modes) {
        if (m.id == *s->current)
            return m;
    }
    return std::nullopt;
}

uint32_t SimDisplayConfiguration::mirrorOf(uint32_t display)
{
    std::lock_guard guard(lock_);
    auto* s = find(display);
    return s ? s->master : 0;
}

bool SimDisplayConfiguration::inMirrorSet(uint32_t display)
{
    std::lock_guard guard(lock_);
    auto* s = find(display);
    if (!s)
        return false;
    if (s->master != 0)
        return true;
    return std::any_of(
        screens_.begin(), screens_.end(), [&](const Screen& o) { return o.online && o.master == display; });
}

bool SimDisplayConfiguration::builtIn(uint32_t display)
{
    std::lock_guard guard(lock_);
    auto* s = find(display);
    return s && s->builtIn;
}

uint32_t SimDisplayConfiguration::vendor(uint32_t display)
{
    std::lock_guard guard(lock_);
    auto* s = find(display);
    return s ? s->vendor : 0;
}

bool SimDisplayConfiguration::canBegin()
{
    std::lock_guard guard(lock_);
    return !beginFails_;
}

int SimDisplayConfiguration::checkMirror(uint32_t display, uint32_t master)
{
    std::lock_guard guard(lock_);
    if (auto it = stageErrors_.find(display); it != stageErrors_.end() && it->second != 0)
        return it->second;
    if (!find(display) || (master != 0 && (!find(master) || master == display)))
        return displayConfigIllegalArgument;
    return 0;
}

int SimDisplayConfiguration::checkMode(uint32_t display, uint32_t modeId)
{
    std::lock_guard guard(lock_);
    if (auto it = stageErrors_.find(display); it != stageErrors_.end() && it->second != 0)
        return it->second;
    auto* s = find(display);
    if (!s || std::none_of(s->modes.begin(), s->modes.end(), [&](const ScreenMode& m) {
            return m.id == modeId;
        }))
        return displayConfigIllegalArgument;
    return 0;
}

int SimDisplayConfiguration::checkOrigin(uint32_t display)
{
    std::lock_guard guard(lock_);
    if (auto it = stageErrors_.find(display); it != stageErrors_.end() && it->second != 0)
        return it->second;
    return find(display) ? 0 : displayConfigIllegalArgument;
}

int SimDisplayConfiguration::apply(const DisplayChange& change)
{
    std::lock_guard guard(lock_);
    if (completeError_ != 0)
        return completeError_;
    for (const auto& [display, master] : change.mirrors) {
        if (auto* s = find(display))
            s->master = master;
    }
    for (const auto& [display, mode] : change.modes) {
        if (auto* s = find(display)) {
            auto it = readBack_.find(mode);
            s->current = it == readBack_.end() ? mode : it->second;
        }
    }
    for (const auto& [display, origin] : change.origins) {
        if (auto* s = find(display)) {
            s->x = origin.first;
            s->y = origin.second;
        }
    }
    applied_.push_back(change);
    return 0;
}

void SimDisplayConfiguration::setScreens(std::vector<Screen> screens)
{
    std::lock_guard guard(lock_);
    screens_ = std::move(screens);
}

std::vector<SimDisplayConfiguration::Screen> SimDisplayConfiguration::screens() const
{
    std::lock_guard guard(lock_);
    return screens_;
}

void SimDisplayConfiguration::setCurrent(uint32_t display, std::optional<uint32_t> modeId)
{
    std::lock_guard guard(lock_);
    for (auto& s : screens_) {
        if (s.id == display)
            s.current = modeId;
    }
}

void SimDisplayConfiguration::setOnline(uint32_t display, bool online)
{
    std::lock_guard guard(lock_);
    for (auto& s : screens_) {
        if (s.id == display)
            s.online = online;
    }
}

void SimDisplayConfiguration::setListFails(bool fails)
{
    std::lock_guard guard(lock_);
    listFails_ = fails;
}

void SimDisplayConfiguration::setBeginFails(bool fails)
{
    std::lock_guard guard(lock_);
    beginFails_ = fails;
}

void SimDisplayConfiguration::setStageError(uint32_t display, int error)
{
    std::lock_guard guard(lock_);
    stageErrors_[display] = error;
}

void SimDisplayConfiguration::setCompleteError(int error)
{
    std::lock_guard guard(lock_);
    completeError_ = error;
}

void SimDisplayConfiguration::setReadBack(uint32_t asked, uint32_t shows)
{
    std::lock_guard guard(lock_);
    readBack_[asked] = shows;
}

std::vector<DisplayChange> SimDisplayConfiguration::applied() const
{
    std::lock_guard guard(lock_);
    return applied_;
}

} // namespace kovra::platform
