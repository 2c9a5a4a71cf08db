#include "app/host/plug_in/display_modes.h"

#include <QCoreApplication>
#include <QTimer>

#include <algorithm>
#include <cmath>

namespace kovra {

std::string DisplayModes::Mode::text() const
{
    std::string t = std::to_string(width) + " x " + std::to_string(height);
    if (hz >= 1)
        t += " @ " + std::to_string(hz) + " Hz";
    return t;
}

DisplayModes::Mode DisplayModes::Mode::of(const platform::ScreenMode& mode)
{
    return { mode.width, mode.height, mode.pixelWidth, mode.pixelHeight,
        static_cast<std::int64_t>(std::round(mode.refreshRate)), static_cast<std::int32_t>(mode.id) };
}

namespace {

bool sameShape(const DisplayModes::Mode& a, const DisplayModes::Mode& b)
{
    return a.width == b.width && a.height == b.height && a.pixelWidth == b.pixelWidth
        && a.pixelHeight == b.pixelHeight && a.hz == b.hz;
}

} // namespace

DisplayModes::Snapshot DisplayModes::snapshot(platform::DisplayConfiguration& displays)
{
    Snapshot snap;
    for (const std::uint32_t id : displays.activeDisplays().value_or(std::vector<std::uint32_t> {})) {
        if (displays.vendor(id) == untouchedVendor)
            continue;
        if (const auto mode = displays.currentMode(id))
            snap.emplace(id, Mode::of(*mode));
    }
    return snap;
}

std::vector<DisplayModes::Move> DisplayModes::moved(const Snapshot& before, const Snapshot& now)
{
    std::vector<Move> moves;
    for (const auto& [id, was] : before) // a map: already in id order
        if (const auto it = now.find(id); it != now.end() && !sameShape(was, it->second))
            moves.push_back({ id, was, it->second });
    return moves;
}

std::string DisplayModes::displayName(std::uint32_t id)
{
    return "display " + std::to_string(id);
}

int DisplayModes::restore(std::shared_ptr<platform::DisplayConfiguration> displays, const Snapshot& before,
    const std::string& verb, const Log& log, const Words& words)
{
    if (!displays)
        return 0;
    const auto moves = moved(before, snapshot(*displays));
    const std::string w = verb == "connect" ? "came on" : "went off";
    const std::string& prefix = words.prefix;
    const std::string& screen = words.screen;
    int done = 0;
    for (const Move& m : moves) {
        const std::string name = displayName(m.id);
        const auto offered = displays->modes(m.id);
        auto found = std::find_if(offered.begin(), offered.end(),
            [&](const platform::ScreenMode& s) { return Mode::of(s) == m.was; });
        if (found == offered.end())
            found = std::find_if(offered.begin(), offered.end(),
                [&](const platform::ScreenMode& s) { return sameShape(Mode::of(s), m.was); });
        if (found == offered.end()) {
            log(prefix + name + " moved from " + m.was.text() + " to " + m.is.text() + " when " + screen + " "
                + w + ", and " + m.was.text() + " is no longer offered, so it stays");
            continue;
        }
        auto transaction = platform::DisplayTransaction::begin(displays);
        if (!transaction)
            continue;
        if (const int error = transaction->mode(m.id, found->id); error != 0) {
            transaction->cancel();
            log(prefix + name + " moved from " + m.was.text() + " to " + m.is.text() + ", and "
                + words.refuser + " refused to put it back (" + std::to_string(error) + ")");
            continue;
        }
        const int completed = transaction->complete();
        const auto now = displays->currentMode(m.id);
        const bool ok = completed == 0 && now && sameShape(Mode::of(*now), m.was);
        if (ok)
            ++done;
        const std::string what = ok ? "put " + name + " back to " + m.was.text()
                                    : "tried to put " + name + " back to " + m.was.text() + ", but it reads "
                + (now ? Mode::of(*now).text() : std::string("unknown")) + " (" + std::to_string(completed)
                + ")";
        log(prefix + what + " (it moved to " + m.is.text() + " when " + screen + " " + w + ")");
    }
    return done;
}

void DisplayModes::keep(std::shared_ptr<platform::DisplayConfiguration> displays, Snapshot before,
    std::string verb, Log log, Passes passes)
{
    if (before.empty() || !QCoreApplication::instance())
        return;
    const auto pass = [=] {
        if (!passes.current || passes.current())
            restore(displays, before, verb, log, passes.words);
    };
    QTimer::singleShot(passes.first, QCoreApplication::instance(), [=] {
        pass();
        QTimer::singleShot(passes.second, QCoreApplication::instance(), [=] {
            pass();
            if (passes.done)
                passes.done();
        });
    });
}

} // namespace kovra
