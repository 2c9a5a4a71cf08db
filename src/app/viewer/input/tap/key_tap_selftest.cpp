// The key-grab self test: proves the health reading on the real display by taking two grabs of
// this process (every key; modifier keys only) and reading the health after each step.
#include "app/viewer/input/tap/system_key_tap.h"

#include <QHostInfo>

#include <condition_variable>
#include <iostream>
#include <mutex>
#include <thread>
#include <unistd.h>

namespace kovra::viewer {

namespace {

std::string describeHealth(const TapOrder::HookHealth& health)
{
    if (const auto* k = std::get_if<TapOrder::ReceivesKeys>(&health))
        return std::string("receivesKeys(atHID: ") + (k->atHID ? "true" : "false") + ")";
    if (const auto* m = std::get_if<TapOrder::ModifiersOnly>(&health))
        return std::string("modifiersOnly(atHID: ") + (m->atHID ? "true" : "false") + ")";
    return "notMeasured(" + std::get<TapOrder::NotMeasured>(health).reason + ")";
}

// A grab that waits for its first answer.
struct SelftestGrab {
    std::mutex mutex;
    std::condition_variable answered;
    std::optional<platform::KeyGrabNotice> notice;
    std::unique_ptr<platform::KeyGrab> grab;

    // The outcome of asking for `mode`; none when the display cannot be used at all.
    std::optional<platform::KeyGrabNotice> take(
        platform::KeyGrabMode mode, std::vector<platform::GrabChord> chords)
    {
        grab = platform::KeyGrab::startX11(
            {}, [](const platform::GrabbedKey&) { return platform::GrabVerdict::passLocally; },
            [this](const platform::KeyGrabNotice& n) {
                std::lock_guard lock(mutex);
                if (!notice)
                    notice = n;
                answered.notify_all();
            },
            { .threadName = "kovra.selftest" });
        if (!grab)
            return std::nullopt;
        grab->request(mode, std::move(chords));
        std::unique_lock lock(mutex);
        answered.wait_for(lock, std::chrono::seconds(3), [&] { return notice.has_value(); });
        return notice;
    }
};

void settle()
{
    std::this_thread::sleep_for(std::chrono::milliseconds(150));
}

} // namespace

int SystemKeyTap::selftestCLI()
{
    const QString host = QHostInfo::localHostName();
    std::cout << "keyhook selftest on "
              << (host.isEmpty() ? std::string("this computer") : host.toStdString()) << ", keyboard grab "
              << secureInputHolder() << std::endl;
    int failures = 0;
    const auto me = int32_t(getpid());
    auto check = [&](const char* name, auto passes) {
        const auto health = TapOrder::hookHealth(systemTapList(), me);
        const bool ok = passes(health);
        std::cout << "  " << (ok ? "ok  " : "FAIL") << " " << name << ": " << describeHealth(health)
                  << std::endl;
        failures += ok ? 0 : 1;
    };
    auto notMeasured
        = [](const TapOrder::HookHealth& h) { return std::holds_alternative<TapOrder::NotMeasured>(h); };

    check("INERT GUARD: no hook of ours reads NOT MEASURED", notMeasured);

    SelftestGrab one;
    const auto first = one.take(platform::KeyGrabMode::keyboard, {});
    if (!first || first->kind != platform::KeyGrabNotice::Kind::held) {
        std::cout << "RESULT: NOT MEASURED (the display refused the keyboard grab"
                  << (first ? "; " + first->detail : std::string("; no usable display")) << ")" << std::endl;
        return 2;
    }
    settle();
    check("CONTROL: a grab of every key reads receivesKeys", [](const TapOrder::HookHealth& h) {
        const auto* k = std::get_if<TapOrder::ReceivesKeys>(&h);
        return k && k->atHID;
    });

    // Modifier keys only: the withheld shape, where ordinary key presses go around the grab.
    std::vector<platform::GrabChord> modifierKeys;
    for (uint16_t code : { 56, 60, 59, 62, 58, 61, 55, 54 })
        modifierKeys.push_back({ code, 0 });
    SelftestGrab two;
    const auto second = two.take(platform::KeyGrabMode::chords, modifierKeys);
    if (!second || second->kind != platform::KeyGrabNotice::Kind::held) {
        one.grab.reset();
        settle();
        std::cout << "RESULT: NOT MEASURED (second grab refused)" << std::endl;
        return 2;
    }
    settle();
    check("INERT GUARD: two hooks of ours read NOT MEASURED, never healthy", notMeasured);

    one.grab.reset();
    settle();
    check("THE DEFECT: a hook of modifier keys only reads modifiersOnly",
        [](const TapOrder::HookHealth& h) { return std::holds_alternative<TapOrder::ModifiersOnly>(h); });

    two.grab.reset();
    settle();
    check("INERT GUARD: dropped hooks leave NOT MEASURED", notMeasured);

    if (failures == 0) {
        std::cout << "RESULT: PASS" << std::endl;
        return 0;
    }
    std::cout << "RESULT: FAIL (" << failures << ")" << std::endl;
    return 1;
}

} // namespace kovra::viewer
