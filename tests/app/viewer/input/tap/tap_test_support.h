// A table-driven key decision and a recording seat for the key tap's tests.
#pragma once

#include "app/viewer/input/tap/system_key_tap.h"

#include <QCoreApplication>

#include <chrono>
#include <functional>
#include <map>
#include <ostream>
#include <thread>
#include <tuple>

namespace kovra::viewer::test {

/// Verdicts by (level, key code, modifier flags); absorbing levels forward anything else, the
/// shortcuts level keeps anything else local.
class TableTapDecider final : public TapDecider {
public:
    std::map<std::tuple<Level, uint16_t, uint64_t>, Decision> rows;
    std::vector<platform::GrabChord> chords { { 48, 0x100000 } }; // Super+Tab
    std::chrono::milliseconds slowness { 0 };
    /// Runs on the tap's thread before each decision (a case holds the thread there).
    std::function<void(Kind, uint16_t code)> beforeDeciding;

    Decision explain(Level level, Kind kind, uint16_t code, uint64_t flags) const override
    {
        if (beforeDeciding)
            beforeDeciding(kind, code);
        if (slowness.count() > 0)
            std::this_thread::sleep_for(slowness);
        const auto it = rows.find({ level, code, flags & 0x1E0000 });
        if (it != rows.end())
            return it->second;
        if (absorbing(level))
            return { Verdict::forward, std::nullopt };
        for (const auto& c : chords)
            if (c.macCode == code && c.flags == (flags & 0x1E0000))
                return { Verdict::forward, std::nullopt };
        return { Verdict::local, std::nullopt };
    }
    std::vector<platform::GrabChord> systemChords() const override { return chords; }
    std::string releaseChordText() const override { return "Ctrl+Alt+Shift+Esc"; }
    std::string lockChordText() const override { return "Ctrl+Alt+Shift+K"; }
};

struct SentKey {
    std::string seat;
    uint16_t code = 0;
    bool down = false;
    uint64_t flags = 0;
    bool operator==(const SentKey&) const = default;
    friend std::ostream& operator<<(std::ostream& out, const SentKey& k)
    {
        return out << k.seat << ":" << k.code << (k.down ? "+" : "-") << " flags 0x" << std::hex << k.flags
                   << std::dec;
    }
};

/// Runs the main loop until `done` holds or `limit` passes.
template <typename Pred> bool spinUntil(Pred done, std::chrono::milliseconds limit = std::chrono::seconds(5))
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > deadline)
            return false;
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        std::this_thread::sleep_for(std::chrono::milliseconds(2));
    }
    return true;
}

} // namespace kovra::viewer::test
