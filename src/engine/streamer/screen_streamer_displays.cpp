// The shared capture's display choice: which display to capture, the wait for the host's own
// screen, the substitute screen, the late-display watch and the displays list for viewers.
#include "engine/streamer/blocking_call.h"
#include "engine/streamer/screen_streamer.h"
#include "engine/streamer/screen_streamer_private.h"

#include <nlohmann/json.hpp>

#include <algorithm>
#include <cmath>

namespace kovra {

namespace {

bool listed(const platform::ShareableContent& content, uint32_t id)
{
    return std::any_of(content.displays.begin(), content.displays.end(),
        [id](const platform::DisplayInfo& d) { return d.displayId == id; });
}

struct ScreenHook {
    std::mutex mutex;
    std::function<bool()> makeScreenWhenNone;
};

ScreenHook& screenHook()
{
    static ScreenHook hook;
    return hook;
}

} // namespace

// --- DisplayInfo ---

nlohmann::json DisplayInfo::toJson() const
{
    return { { "id", id }, { "w", w }, { "h", h }, { "x", x }, { "y", y }, { "main", main } };
}

std::optional<DisplayInfo> DisplayInfo::fromJson(const std::string& text)
{
    const auto json = nlohmann::json::parse(text, nullptr, false);
    if (!json.is_object()) {
        return std::nullopt;
    }
    auto integer = [&json](const char* key) -> std::optional<int64_t> {
        const auto it = json.find(key);
        if (it == json.end() || !it->is_number_integer()) {
            return std::nullopt;
        }
        return it->get<int64_t>();
    };
    const auto id = integer("id");
    const auto w = integer("w");
    const auto h = integer("h");
    const auto x = integer("x");
    const auto y = integer("y");
    const auto main = json.find("main");
    if (!id || *id < 0 || *id > int64_t(UINT32_MAX) || !w || !h || !x || !y || main == json.end()
        || !main->is_boolean()) {
        return std::nullopt;
    }
    return DisplayInfo { uint32_t(*id), *w, *h, *x, *y, main->get<bool>() };
}

// --- substitute screen hook ---

void ScreenStreamer::setMakeScreenWhenNone(std::function<bool()> hook)
{
    std::lock_guard lock(screenHook().mutex);
    screenHook().makeScreenWhenNone = std::move(hook);
}

bool ScreenStreamer::shouldAskForScreen(size_t displaysListed, bool hookInstalled)
{
    return displaysListed == 0 && hookInstalled;
}

// --- display choice ---

platform::DisplayInfo ScreenStreamer::resolveDisplay(
    const platform::ShareableContent& content, std::optional<uint32_t> preferred)
{
    const auto& displays = content.displays;
    if (preferred) {
        const auto it = std::find_if(displays.begin(), displays.end(),
            [&](const platform::DisplayInfo& d) { return d.displayId == *preferred; });
        if (it != displays.end()) {
            return *it;
        }
    }
    if (displays.empty()) {
        throw StreamerError("kovra", 1, "no display");
    }
    const uint32_t mainId = options_.displays ? options_.displays->mainDisplayId() : 0;
    auto chosen = std::find_if(displays.begin(), displays.end(),
        [&](const platform::DisplayInfo& d) { return d.displayId == mainId; });
    if (chosen == displays.end()) {
        chosen = displays.begin();
    }
    if (preferred) {
        log("capture: display " + std::to_string(*preferred) + " is GONE — substituting "
            + std::to_string(chosen->displayId) + " (" + std::to_string(chosen->width) + "x"
            + std::to_string(chosen->height)
            + "). Input maps to the captured display, so the viewer is being re-synced; a rebind nobody "
              "announced "
              "is how clicks end up on another screen.");
    }
    return *chosen;
}

QCoro::Task<platform::ShareableContentPtr> ScreenStreamer::waitForOwnScreen(
    uint32_t id, platform::ShareableContentPtr content)
{
    const std::string own = "capture: Kovra's own screen " + std::to_string(id);
    log(own
        + " is not listed (asleep, or the X server took it away); waking the display and waiting for it before "
          "capturing "
          "any other screen");
    hooks_.declareDisplayWake();
    auto& cache = *options_.contentCache;
    auto reading = cache.current();
    content = co_await reading;
    if (listed(*content, id)) {
        log(own + " is back");
        co_return content;
    }
    for (int read = 0; read < 19; ++read) {
        auto pause = parlane::taskSleep(options_.ownScreenPollInterval);
        co_await pause;
        cache.invalidate();
        auto reading = cache.current();
        content = co_await reading;
        if (listed(*content, id)) {
            log(own + " is back");
            co_return content;
        }
    }
    const uint32_t rebuilt = hooks_.rebuildIfGone(id);
    if (rebuilt == 0) {
        log(own
            + " did not come back within 10 s; capturing the main display meanwhile and moving back the "
              "moment "
              "it returns");
        co_return content;
    }
    {
        std::lock_guard lock(streamMutex_);
        selectedDisplayID_ = rebuilt;
    }
    auto rereading = cache.current();
    content = co_await rereading;
    for (int read = 0; read < 7 && !listed(*content, rebuilt); ++read) {
        auto pause = parlane::taskSleep(0.25);
        co_await pause;
        cache.invalidate();
        auto reading = cache.current();
        content = co_await reading;
    }
    log(own + " did not come back; rebuilt it as " + std::to_string(rebuilt)
        + (listed(*content, rebuilt) ? "" : " (not listed yet)"));
    co_return content;
}

QCoro::Task<platform::ShareableContentPtr> ScreenStreamer::askAppForScreen(
    platform::ShareableContentPtr content)
{
    if (!content) {
        throw platform::CaptureError(
            platform::CaptureError::Kind::transient, "the display list is not available");
    }
    std::function<bool()> hook;
    {
        std::lock_guard lock(screenHook().mutex);
        hook = screenHook().makeScreenWhenNone;
    }
    if (!shouldAskForScreen(content->displays.size(), bool(hook))) {
        co_return content;
    }
    if (!hook()) {
        log("capture: no display, and the app made no stand-in screen (a real screen counts, or the setting "
            "is off)");
        co_return content;
    }
    auto& cache = *options_.contentCache;
    for (int check = 1;; ++check) {
        cache.invalidate();
        auto reading = cache.current();
        content = co_await reading;
        if (!content->displays.empty()) {
            log("capture: no display, so the app made a stand-in screen; listed after "
                + std::to_string(check) + " check(s) → capturing it");
            co_return content;
        }
        try {
            auto pause = parlane::taskSleep(options_.standInAppearInterval);
            co_await pause;
        } catch (const parlane::CancellationError&) {
        }
        if (check == standInAppearChecks) {
            log("capture: the app made a stand-in screen but the X server still lists none after "
                + Deadline::secondsText(standInAppearChecks * 0.25) + "s; the re-arm keeps trying");
            co_return content;
        }
    }
}

void ScreenStreamer::cancelLateDisplayWatch()
{
    parlane::TaskHandle<void> watch;
    {
        std::lock_guard lock(streamMutex_);
        watch = std::exchange(lateDisplayWatch_, {});
    }
    if (watch.isValid()) {
        watch.cancel();
    }
}

void ScreenStreamer::watchForLateDisplay(uint32_t id, int checks, double intervalSeconds)
{
    cancelLateDisplayWatch();
    std::weak_ptr<ScreenStreamer> weak = weak_from_this();
    auto cache = options_.contentCache;
    auto still = [weak, id](const std::shared_ptr<ScreenStreamer>& self) {
        return self && self->wantCapture() && self->selectedDisplayID() == id
            && self->capturedDisplayID() != id;
    };
    auto watch = parlane::spawn(
        [weak, id, checks, intervalSeconds, cache, still](parlane::CancelToken token) -> QCoro::Task<void> {
            for (int check = 0; check < checks; ++check) {
                try {
                    auto pause = parlane::taskSleep(intervalSeconds, token);
                    co_await pause;
                } catch (const parlane::CancellationError&) {
                    co_return;
                }
                if (!still(weak.lock())) {
                    co_return;
                }
                cache->invalidate();
                platform::ShareableContentPtr content;
                try {
                    auto reading = cache->current();
                    content = co_await reading;
                } catch (...) {
                    continue;
                }
                if (!listed(*content, id)) {
                    continue;
                }
                if (token.isCancelled()) {
                    co_return;
                }
                auto self = weak.lock();
                if (!still(self)) {
                    co_return;
                }
                self->log("capture: display " + std::to_string(id)
                    + " is up now — moving capture onto it from "
                    + std::to_string(self->capturedDisplayID()));
                try {
                    co_await self->switchDisplay(id);
                } catch (...) {
                }
                co_return;
            }
            auto self = weak.lock();
            const std::string line = "capture: display " + std::to_string(id) + " never appeared; staying on "
                + std::to_string(self ? self->capturedDisplayID() : 0);
            if (self) {
                self->log(line);
            }
        },
        parlane::CancelToken::create(), parlane::Executor::main());
    std::lock_guard lock(streamMutex_);
    lateDisplayWatch_ = watch;
}

QCoro::Task<std::vector<DisplayInfo>> ScreenStreamer::listDisplays()
{
    // Alive until the displays are read, though the caller may let go while the content loads.
    auto self = shared_from_this();
    // The task is named before it is awaited: g++ 12 mishandles a temporary task in the await.
    auto reading = options_.contentCache->current();
    auto content = co_await reading;
    if (!content)
        throw std::runtime_error("the display list is not available");
    const uint32_t mainId = options_.displays ? options_.displays->mainDisplayId() : 0;
    std::vector<DisplayInfo> list;
    for (const platform::DisplayInfo& d : content->displays) {
        const auto bounds = options_.displays ? options_.displays->bounds(d.displayId) : std::nullopt;
        const platform::CaptureRect frame = bounds.value_or(d.frame);
        list.push_back(
            { d.displayId, d.width, d.height, int64_t(frame.x), int64_t(frame.y), d.displayId == mainId });
    }
    co_return list;
}

std::optional<DisplayInfo> ScreenStreamer::displayRecord(uint32_t displayId) const
{
    if (!options_.displays || displayId == 0)
        return std::nullopt;
    const auto bounds = options_.displays->bounds(displayId);
    if (!bounds)
        return std::nullopt;
    return DisplayInfo { displayId, int64_t(bounds->width), int64_t(bounds->height), int64_t(bounds->x),
        int64_t(bounds->y), displayId == options_.displays->mainDisplayId() };
}

void ScreenStreamer::forgetCachedContent()
{
    if (options_.contentCache)
        options_.contentCache->invalidate();
}

} // namespace kovra
