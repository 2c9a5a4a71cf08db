#include "app/host/screen_mode_keeper.h"

namespace kovra {

ScreenModeKeeper::ScreenModeKeeper(std::shared_ptr<platform::DisplayConfiguration> displays,
    DisplayModes::Log log, std::chrono::milliseconds first, std::chrono::milliseconds second)
    : displays_(std::move(displays))
    , log_(std::move(log))
    , first_(first)
    , second_(second)
{
    screensChanged();
}

ScreenModeKeeper::~ScreenModeKeeper() = default;

void ScreenModeKeeper::screensChanged()
{
    if (!displays_)
        return;
    const DisplayModes::Snapshot now = DisplayModes::snapshot(*displays_);
    std::set<std::uint32_t> ids;
    for (const auto& [id, mode] : now)
        ids.insert(id);
    if (read_ && ids != present_) {
        bool arrived = false;
        for (const std::uint32_t id : ids)
            arrived = arrived || !present_.contains(id);
        DisplayModes::Passes passes;
        passes.first = first_;
        passes.second = second_;
        passes.words = { "screens: ", "a screen", "the X server" };
        // The passes of the latest change speak for it; those of an earlier change stand back.
        const int generation = ++*generation_;
        passes.current = [generation, latest = std::weak_ptr<int>(generation_)] {
            const auto now = latest.lock();
            return now && *now == generation;
        };
        passes.done = [due = std::weak_ptr<int>(due_)] {
            if (const auto count = due.lock())
                --*count;
        };
        // The passes work from the modes remembered before the change; a screen plugged back in
        // is among them with the mode it last had.
        if (!remembered_.empty()) {
            ++*due_;
            DisplayModes::keep(
                displays_, remembered_, arrived ? "connect" : "disconnect", log_, std::move(passes));
        }
        for (const auto& [id, mode] : now)
            remembered_.try_emplace(id, mode);
    } else if (*due_ == 0) {
        for (const auto& [id, mode] : now)
            remembered_[id] = mode;
    }
    present_ = std::move(ids);
    read_ = true;
}

} // namespace kovra
