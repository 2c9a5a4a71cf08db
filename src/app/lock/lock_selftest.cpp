#include "app/lock/lock_selftest.h"

#include "app/lock/cover_look.h"
#include "app/lock/cover_view.h"
#include "app/lock/kovra_lock_auth.h"
#include "app/lock/lock_controller.h"
#include "app/lock/lock_selftest_cases.h"
#include "app/lock/secure_input_rule.h"
#include "app/lock/watchdog_link.h"
#include "app/shell/app_shell.h"
#include "app/shell/launch_switches.h"
#include "engine/access/kovra_lock_bridge.h"
#include "platform/input_gate.h"
#include "platform/install_layout.h"
#include "platform/password_check.h"

#include <QApplication>
#include <QColorSpace>
#include <QDateTime>
#include <QElapsedTimer>
#include <QGuiApplication>
#include <QUuid>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <condition_variable>
#include <cstdio>
#include <ctime>
#include <fstream>
#include <limits>
#include <mutex>
#include <optional>
#include <sstream>
#include <thread>

namespace kovra {

namespace {

constexpr double inf = std::numeric_limits<double>::infinity();
using lockselftest::Check;

void secureInputCases(const Check& check)
{
    using namespace KovraLockSecureInput;
    // Secure input on, the lock not in front, a viewer connected, not strict.
    const auto driving = [](double remote, double local) {
        return Reading { true, false, false, true, remote, local };
    };
    check("a remote person's password field keeps the keyboard (the 2026-11-13 case)",
        decide(driving(4, 300)) == Verdict::yieldToViewer);
    check("a remote person who paused exactly two minutes still keeps it",
        decide(driving(120, 300)) == Verdict::yieldToViewer);
    check("a viewer that has driven nothing for over two minutes does not hold the keyboard open",
        decide(driving(121, 300)) == Verdict::viewerIdle);
    check("a negative age (the wall clock stepped back) never reads as driving",
        decide(driving(-30, 300)) == Verdict::viewerIdle);
    check("a stepped-back engine clock falls back to the gate's reading",
        sinceRemoteInput(7, -3) == 7
            && decide(driving(sinceRemoteInput(7, -3), 300)) == Verdict::yieldToViewer);
    // The engine's stamp of "never" is the distant past: its age is enormous, not negative.
    const double fromDistantPast = 63'000'000'000.0;
    check("no remote input ever, on either clock, is not driving",
        decide(driving(sinceRemoteInput(inf, fromDistantPast), 300)) == Verdict::viewerIdle);
    check("an unreadable local clock is read as someone at this computer",
        decide(driving(4, std::nan(""))) == Verdict::touchedHere);
    check("a touch at this computer takes the keyboard back", decide(driving(4, 2)) == Verdict::touchedHere);
    check("a touch exactly 15 s ago still holds it", decide(driving(4, 15)) == Verdict::touchedHere);
    check("a touch 15.5 s ago no longer holds it", decide(driving(4, 15.5)) == Verdict::yieldToViewer);
    check("with nobody connected the old rule stands",
        decide({ true, false, false, false, 4, 300 }) == Verdict::nobodyConnected);
    check("nobody connected outranks a touch",
        decide({ true, false, false, false, 4, 0.5 }) == Verdict::nobodyConnected);
    check("the strict setting restores the old rule for a driving viewer",
        decide({ true, false, true, true, 4, 300 }) == Verdict::strictSetting);
    check("no keyboard grab by another program, nothing to do",
        decide({ false, false, true, true, 4, 300 }) == Verdict::nothingToDo);
    check("Kovra already in front, nothing to do",
        decide({ true, true, true, true, 4, 300 }) == Verdict::nothingToDo);
}

void foregroundAskCases(const Check& check)
{
    const double wanted = 100;
    check("plain activation gets its moment first", !foregroundAskDue(wanted + 0.14, wanted, 0, 0));
    check("then the first ask goes out", foregroundAskDue(wanted + 0.15, wanted, 0, 0));
    const double first = wanted + 0.15;
    check("never two asks at once", !foregroundAskDue(first, wanted, 1, first));
    check("a second ask inside a second waits", !foregroundAskDue(first + 0.9, wanted, 1, first));
    check("a second ask a second later goes out", foregroundAskDue(first + 1, wanted, 1, first));
    const int asks = 5;
    const double wait = 10;
    const double fifth = wanted + 20;
    check("after " + std::to_string(asks) + " asks that did not work, the next waits "
            + std::to_string(static_cast<int>(wait)) + " s",
        foregroundAskDue(fifth + 1, wanted, asks - 1, fifth)
            && !foregroundAskDue(fifth + wait - 0.1, wanted, asks, fifth)
            && foregroundAskDue(fifth + wait, wanted, asks, fifth));
}

// The controller's passes (every 0.1 s) while the person at this computer keeps another app in
// front: each stretch wants the foreground back for a while, asks as the pacing allows, then the
// lock is in front again until the next switch.
struct FightReplay {
    KovraLockForegroundFight fight;
    double t = 1000;
    double lastAskAt = 0;
    int endedAtStretch = 0;
    int asksAtEnd = 0;

    void stretch(double seconds)
    {
        bool first = true;
        double wantedSince = t;
        int asks = 0;
        for (const double end = t + seconds; t < end; t += 0.1) {
            if (fight.want(first)) {
                endedAtStretch = fight.stretches;
                asksAtEnd = fight.asks;
                return;
            }
            if (fight.over)
                return;
            if (first)
                wantedSince = t;
            first = false;
            if (foregroundAskDue(t, wantedSince, asks, lastAskAt)) {
                lastAskAt = t;
                ++asks;
                fight.asked();
            }
        }
        t += 0.5;
    }
};

void foregroundFightCases(const Check& check)
{
    const int stretches = KovraLockForegroundFight::maxStretches + 1;
    const int asks = KovraLockForegroundFight::maxAsks;
    FightReplay studio;
    for (int switches = 0; switches < 198 && !studio.fight.over; ++switches)
        studio.stretch(1.0);
    check("the Studio's 198-switch fight ends within " + std::to_string(stretches) + " stretches (ended at "
            + std::to_string(studio.endedAtStretch) + ")",
        studio.fight.over && studio.endedAtStretch == 7);
    check("the replayed fight never reaches " + std::to_string(asks) + " reopen asks before it ends",
        studio.fight.over && studio.asksAtEnd < 12);
    FightReplay longStretch;
    longStretch.stretch(600);
    check("one long stretch of asks still ends at " + std::to_string(asks),
        longStretch.fight.over && longStretch.asksAtEnd == 12 && longStretch.endedAtStretch == 1);
    FightReplay once;
    once.stretch(0.5);
    check("DECOY: one lock that took the foreground once is not a fight",
        once.fight.asks == 1 && !once.fight.over);
    FightReplay slow;
    slow.stretch(5);
    check("DECOY: a slow stretch that reached " + std::to_string(5) + " asks is not yet a fight",
        slow.fight.asks == 5 && !slow.fight.over);
}

// The simulated fingerprint read has no prompt window of its own to lose focus or to be covered by
// another app, so only the age and arrival rules have cases here.
void touchReadCases(const Check& check)
{
    using namespace KovraLockTouchRead;
    check("an arrival restarts a read that is 90 minutes old", restart(90 * 60, true) == Restart::arrival);
    check("an arrival restarts a read 3 seconds old", restart(3, true) == Restart::arrival);
    check("a read just asked for is left alone", restart(0.5, true) == Restart::none);
    check("with nobody here and focus kept, a 9-minute read is left alone",
        restart(9 * 60, false) == Restart::none);
    check("with nobody here, a 10-minute read is asked for again",
        restart(10 * 60, false) == Restart::tenMinutes);
    // The restarted read is listening again before an arrival could ask for another one.
    check("restarts leave a gap so two panels never overlap", restartGap > 0 && restartGap < arrivalAfter);
}

platform::BatteryState battery(bool has, bool charger, int percent)
{
    platform::BatteryState s;
    s.hasBattery = has;
    s.providing = charger ? platform::PowerSource::charger : platform::PowerSource::battery;
    s.percent = percent;
    return s;
}

KovraLockPower power(bool has, bool charger, int percent)
{
    return KovraLockPower::from(battery(has, charger, percent));
}

void powerEngageCases(const Check& check)
{
    check("charger at 75% allows", power(true, true, 75).mayEngage(false));
    check("charger at 100% allows", power(true, true, 100).mayEngage(false));
    check("charger at 74% refuses", !power(true, true, 74).mayEngage(false));
    check("battery at 100% refuses", !power(true, false, 100).mayEngage(false));
    check("no battery allows", power(false, false, 0).mayEngage(false));
}

// Readings every 5 s (the tick's pace) from `from` to `to`; whether any of them handed over.
bool handsOver(KovraLockPowerWatch& watch, const KovraLockPower& reading, bool viewer, double from, double to)
{
    bool handed = false;
    for (double t = from; t <= to; t += 5)
        handed |= watch.read(reading, viewer, t) == KovraLockPowerWatch::Step::handOver;
    return handed;
}

void powerEngagedCases(const Check& check)
{
    using Step = KovraLockPowerWatch::Step;
    const auto onBattery = power(true, false, 80);
    {
        KovraLockPowerWatch watch;
        const bool before = handsOver(watch, onBattery, false, 0, 45);
        const bool blip = watch.read(power(true, true, 80), false, 50) == Step::fine;
        check("a charger blip does not hand over",
            !before && blip && !handsOver(watch, onBattery, false, 55, 110));
    }
    {
        KovraLockPowerWatch watch;
        const bool early = handsOver(watch, onBattery, false, 0, 55);
        check("a minute off the charger hands over",
            !early && watch.read(onBattery, false, 60) == Step::handOver
                && watch.read(onBattery, false, 65) == Step::bad);
    }
    {
        KovraLockPowerWatch watch;
        check("a connected viewer keeps the cover on battery",
            !handsOver(watch, power(true, false, 60), true, 0, 600));
    }
    check("a viewer lets the cover go up on battery", power(true, false, 40).mayEngage(true));
    check("no viewer, no cover on battery", !power(true, false, 100).mayEngage(false));
    {
        KovraLockPowerWatch watch;
        check("the battery floor outranks a forgotten viewer",
            handsOver(watch, power(true, false, 39), true, 0, 60));
    }
}

double linearLight(double encoded)
{
    return encoded <= 0.03928 ? encoded / 12.92 : std::pow((encoded + 0.055) / 1.055, 2.4);
}

double contrast(double lighter, double darker)
{
    return (linearLight(lighter) + 0.05) / (linearLight(darker) + 0.05);
}

// One pixel's first byte, `fromBottom` rows up from the bottom row; -1 when out of the picture.
int gray(const QImage& image, int x, int fromBottom)
{
    const int y = image.height() - 1 - fromBottom;
    if (image.isNull() || x < 0 || y < 0 || x >= image.width() || y >= image.height())
        return -1;
    return qRed(image.pixel(x, y));
}

void coverLookCases(const Check& check)
{
    const double large = KovraLockLook::scrimFor(1.0, 3.2);
    const double small = KovraLockLook::scrimFor(1.0, 5.4);
    check("large text clears 3:1 on a white wallpaper", contrast(1.0, 1.0 - large) >= 3);
    check("small text clears 4.5:1 on a white wallpaper", contrast(1.0, 1.0 - small) >= 4.5);
    const double dim = contrast(0.92, 1.0 - small);
    char ratio[32];
    std::snprintf(ratio, sizeof ratio, "%.2f", dim);
    check(std::string("92% white small text clears 4.5:1 on a white wallpaper (") + ratio + ")", dim >= 4.5);
    if (!qobject_cast<QApplication*>(QCoreApplication::instance())) {
        check("the field shake could be watched (fixture could not be set up: no widget application)", false);
    } else {
        KovraLockCoverView view;
        view.resize(1512, 982);
        KovraLockCoverState state;
        state.dots = 6;
        state.fieldAwake = true;
        view.setState(state);
        const bool calm = !view.shaking();
        state.dots = 0;
        state.message = "Wrong password";
        state.messageIsWarning = true;
        view.setState(state);
        check("a refused password shakes the field", calm && view.shaking());
        QElapsedTimer waited;
        waited.start();
        while (view.shaking() && waited.elapsed() < 3000) {
            QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        const bool settled = !view.shaking();
        state.message = lockWaitMessage(5);
        view.setState(state);
        state.message = lockWaitMessage(4);
        view.setState(state);
        check("a wait counting down does not shake it again", settled && !view.shaking());
    }
    QImage black(8, 8, QImage::Format_RGB32);
    black.fill(Qt::black);
    check("a black wallpaper gets no scrim",
        KovraLockLook::scrimFor(KovraLockLook::brightest(black, QRectF(0, 0, 8, 8)), 5.4) == 0
            && gray(KovraLockLook::compose(black, 1512, 982, 1), 756, 80) == 0);
    QImage white(8, 8, QImage::Format_RGB32);
    white.setColorSpace(QColorSpace::SRgb);
    QImage composed;
    if (!white.isNull() && white.colorSpace().isValid()) {
        white.fill(Qt::white);
        composed = KovraLockLook::compose(white, 1512, 982, 1);
    }
    if (composed.isNull()) {
        check("the picture checks could run", false);
        return;
    }
    const int behind = gray(composed, 756, 80);
    check("a white wallpaper is darkened behind the field", behind >= 0 && behind < 200);
    check("a white wallpaper stays bare away from the text", gray(composed, 20, 500) == 255);
}

void markerCases(const Check& check)
{
    const auto code = [](const char* text) {
        int64_t value = 0;
        for (const char* c = text; *c; ++c)
            value = (value << 8) | static_cast<unsigned char>(*c);
        return value;
    };
    const auto& remote = KovraLockBridge::remoteMarkers();
    // The gate passes remote input and the companion apps' input; everything else is held.
    const auto passes = [&](int64_t marker) { return remote.count(marker) > 0 || isHelperMarker(marker); };
    check("KOVR passes", passes(code("KOVR")) && remote.count(code("KOVR")));
    check("AGNT passes", passes(code("AGNT")) && remote.count(code("AGNT")));
    check("COHE passes", passes(code("COHE")) && remote.count(code("COHE")));
    check("a physical event (no stamp) is held", !passes(0));
    check("a foreign stamp is held", !passes(0x1234));
    check("a text expansion (PLQ1) passes", passes(code("PLQ1")));
    check("a KeyWimble action passes", passes(code("HKNMZA01")));
    check(
        "a helper stamp is not remote activity", isHelperMarker(code("PLQ1")) && !remote.count(code("PLQ1")));
    check("a physical event is no helper", !isHelperMarker(0));
    check("a foreign stamp is no helper", !isHelperMarker(0x1234));
}

void passwordKeyCases(const Check& check)
{
    using K = LockKey::Kind;
    const auto character = [](int64_t code, const std::string& text, uint64_t flags = 0) {
        return LockKey::classify(code, text, flags) == LockKey { K::character, text };
    };
    const auto other = [](int64_t code, const std::string& text, uint64_t flags = 0) {
        return LockKey::classify(code, text, flags).kind == K::other;
    };
    check("Return submits", LockKey::classify(36, "\r", 0).kind == K::submit);
    check("Delete erases", LockKey::classify(51, "\x7f", 0).kind == K::backspace);
    check("a letter types", character(0, "a"));
    check("Super+Q is not a password character", other(12, "q", LockFlags::command));
    check("Control-C is not a password character", other(8, "\x03", LockFlags::control));
    check("an arrow key is not a password character", other(123, "\xEF\x9C\x82")); // U+F702
    check("a function key is not a password character", other(122, "\xEF\x9C\x84")); // U+F704
    check("Tab is not a password character", other(48, "\t"));
    check("an accented letter still types", character(14, "é"));
    check("a private-use character typed with Alt still types",
        character(40, "\xEF\xA3\xBF", LockFlags::option)); // U+F8FF
    check("a custom layout's private character still types", character(0, "\xEE\x80\x80")); // U+E000
}

void fieldCases(const Check& check)
{
    check("the field grows past 13 characters",
        KovraLockField::width(13) == 160 && KovraLockField::width(14) > KovraLockField::width(13));
    bool inside = true, held = true, close = true;
    for (int n = 1; n <= 256; ++n) {
        const double w = KovraLockField::width(n);
        held &= w == std::clamp(8.0 * n + 54, 160.0, 420.0);
        close &= KovraLockField::step(n) <= 8;
        // Dots start 14 points in and are 5.5 wide.
        inside &= 14 + (n - 1) * KovraLockField::step(n) + 5.5 <= w;
    }
    check("every dot of a 256-character password stays inside the field", inside);
    check("the field stops at its widest",
        held && KovraLockField::width(256) == 420 && KovraLockField::width(46) == 420);
    check("past its widest the dots close up",
        close && KovraLockField::step(100) < 8 && KovraLockField::step(256) < KovraLockField::step(100));
}

QRectF spotRect(KovraLockBadgeSpot spot, QSizeF display, QSizeF badge, double inset)
{
    const QPointF c = BadgeSpots::point(spot, display, badge, inset);
    return QRectF(c.x() - badge.width() / 2, c.y() - badge.height() / 2, badge.width(), badge.height());
}

void spotCases(const Check& check)
{
    const QSizeF badge(130, 32);
    struct Display {
        double width, height, inset;
    };
    for (const auto d : { Display { 1024, 640, 0 }, Display { 1512, 982, 32 }, Display { 3840, 2400, 0 } }) {
        const QSizeF size(d.width, d.height);
        const std::string dims = std::to_string(int(d.width)) + "x" + std::to_string(int(d.height));
        const QRectF screen(0, 0, d.width, d.height);
        bool on = true, apart = true, lands = true;
        const auto& spots = BadgeSpots::all();
        for (size_t i = 0; i < spots.size(); ++i) {
            const QRectF r = spotRect(spots[i], size, badge, d.inset);
            on &= screen.contains(r);
            for (size_t j = i + 1; j < spots.size(); ++j)
                apart &= !r.intersects(spotRect(spots[j], size, badge, d.inset));
            lands &= BadgeSpots::nearest(
                         BadgeSpots::point(spots[i], size, badge, d.inset), size, badge, d.inset)
                == spots[i];
        }
        check("every spot is on the display (" + dims + ")", on);
        check("no two spots overlap (" + dims + ")", apart);
        check("a drop on a spot lands on it (" + dims + ")", lands);
    }
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        check("the label's neighbours could be measured (fixture could not be set up: no GUI application)",
            false);
        return;
    }
    bool photo = true, hint = true, date = true;
    // The longest hints, and a wide date; an empty box would clear anything, so it fails.
    const QString hints[] = { QStringLiteral("Touch the fingerprint reader or enter your password"), QStringLiteral("Caps Lock is on"),
        QString::fromStdString(lockWaitMessage(599)) };
    const QString day = KovraLockCoverView::dayText(QDateTime(QDate(2026, 9, 30), QTime(12, 0)));
    const auto clears
        = [](const QRectF& spot, const QRectF& piece) { return !piece.isEmpty() && !spot.intersects(piece); };
    for (const auto d : { Display { 1024, 640, 0 }, Display { 1512, 982, 32 }, Display { 3840, 2400, 0 } }) {
        const QSizeF size(d.width, d.height);
        photo &= clears(
            spotRect(KovraLockBadgeSpot::aboveName, size, badge, d.inset), KovraLockCoverLayout::photo(size));
        for (const auto& text : hints)
            for (const bool warning : { false, true })
                hint &= clears(spotRect(KovraLockBadgeSpot::bottomCenter, size, badge, d.inset),
                    KovraLockCoverLayout::hint(size, text, warning));
        for (int inset = 0; inset <= 40; ++inset)
            date &= clears(spotRect(KovraLockBadgeSpot::topCenter, size, badge, inset),
                KovraLockCoverLayout::date(size, day));
    }
    check("above your name clears the photo", photo);
    check("bottom center clears the hint", hint);
    // A settings file that was never written: the spot of a first lock.
    const platform::Defaults unset(std::filesystem::temp_directory_path()
        / ("kovra-lock-selftest-" + QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString()
            + ".conf"));
    check("the label starts above your name", BadgeSpots::saved(unset) == KovraLockBadgeSpot::aboveName);
    check("top center clears the date under any camera housing", date);
}

void gateReadingCases(const Check& check)
{
    KovraLockGate gate([](std::function<void()> work) { work(); }, [](const std::string&) {},
        [] { return 1.0; },
        [](platform::InputGate::Sink, std::string* failure) -> std::unique_ptr<platform::InputGate> {
            if (failure)
                *failure = "not started by the self-test";
            return nullptr;
        });
    std::optional<LockKey> typed;
    gate.onKey = [&](const LockKey& key) { typed = key; };
    // The letter A's key (X keycode 38); the session may still think a viewer holds Control, but
    // only the modifiers held on this desk's own devices count.
    platform::HeldInput letter;
    letter.kind = platform::HeldInput::Kind::keyDown;
    letter.detail = 38;
    letter.text = "a";
    gate.held(letter);
    check("a stale session modifier does not eat a password letter",
        typed == LockKey { LockKey::Kind::character, "a" });
    typed.reset();
    letter.control = true;
    gate.held(letter);
    check("a modifier the gate saw pressed still makes a chord",
        typed && typed->kind == LockKey::Kind::other && (gate.localModifiers() & LockFlags::control));
}

void backoffCases(const Check& check)
{
    KovraLockBackoff b;
    bool handed = false;
    for (int i = 0; i < 3; ++i)
        handed |= b.fail(100);
    check("three free tries", !handed && b.blockedUntil <= 100);
    b.fail(100);
    check("fourth failure waits 5 s", std::abs(b.blockedUntil - 105) < 1e-9);
    b.fail(100);
    check("fifth failure waits 10 s", std::abs(b.blockedUntil - 110) < 1e-9);
    for (int i = 0; i < 4; ++i)
        handed |= b.fail(100);
    check("tenth failure hands over to the desktop's lock screen", !handed && b.fail(100) && b.failures == 10);
    KovraLockBackoff capped;
    bool under = true;
    for (int i = 0; i < 40; ++i) {
        capped.fail(1000);
        under &= capped.blockedUntil - 1000 <= 900;
    }
    check("wait is capped at 15 minutes", under && capped.blockedUntil - 1000 == 900);
}

// The gate reads characters on its own thread with xkbcommon, never with the toolkit: a
// detached thread reads what the French layout's 2 key types; the main thread waits up to 5 s.
void offMainReadingCase(const Check& check)
{
    struct Result {
        std::mutex mutex;
        std::condition_variable done;
        std::optional<std::string> text;
        bool finished = false;
    };
    auto result = std::make_shared<Result>();
    std::thread([result] {
        auto text = platform::typedTextOnLayout("fr", 3 + 8); // evdev KEY_2, the AE02 position
        std::lock_guard guard(result->mutex);
        result->text = std::move(text);
        result->finished = true;
        result->done.notify_all();
    }).detach();
    std::unique_lock lock(result->mutex);
    const bool finished
        = result->done.wait_for(lock, std::chrono::seconds(5), [&] { return result->finished; });
    check("characters are read off the main thread without the toolkit",
        finished && result->text == std::optional<std::string>("é"));
}

// Every rule of the service is pam_unix: a wrong password then counts toward no lockout module.
bool onlyPamUnix(const std::filesystem::path& file)
{
    std::ifstream in(file);
    std::string line;
    int rules = 0;
    while (std::getline(in, line)) {
        std::istringstream words(line);
        std::string type, control, module;
        if (!(words >> type) || type[0] == '#')
            continue;
        if (!(words >> control >> module) || module != "pam_unix.so")
            return false;
        ++rules;
    }
    return rules > 0;
}

void passwordCases(const Check& check)
{
    const std::string wrongName = "an obviously wrong password is refused";
    const platform::PasswordCheckSetup setup = KovraLockAuth::setup();
    const auto folder = platform::PasswordCheck::serviceFolder(setup);
    if (!folder || !onlyPamUnix(*folder / setup.service)) {
        check(
            wrongName + " (fixture could not be set up: no kovra-lock service holding pam_unix only)", false);
    } else {
        bool accepted = true;
        std::thread([&] {
            std::string wrong
                = "kovra lock self-test " + QUuid::createUuid().toString(QUuid::WithoutBraces).toStdString();
            accepted = platform::PasswordCheck::verify(wrong, setup);
        }).join();
        check(wrongName, !accepted);
    }
    // Refused before PAM is asked: a service that does not exist would fail the other way.
    platform::PasswordCheckSetup nowhere;
    nowhere.service = "kovra-lock-self-test-no-such-service";
    std::string empty;
    check("an empty password is refused", !platform::PasswordCheck::verify(empty, nowhere));
}

void watchdogRegistrationCases(const Check& check)
{
    using S = platform::ServiceStatus;
    using W = WatchdogStep;
    // decideWatchdogStep(installed copy, status, needs repair, settled since launch, gap passed)
    check(
        "watchdog: the Mac Studio case (installed, enabled, no heartbeat, settled) takes the login item back",
        decideWatchdogStep(true, S::enabled, true, true, true) == W::rebind);
    check("watchdog DECOY: a build copy never registers, even when nothing is registered",
        decideWatchdogStep(false, S::notRegistered, true, true, true) == W::leaveAlone);
    check("watchdog DECOY: a build copy never takes a dead login item back either",
        decideWatchdogStep(false, S::enabled, true, true, true) == W::leaveAlone);
    check("watchdog CONTROL: enabled and beating is left as it is",
        decideWatchdogStep(true, S::enabled, false, true, true) == W::healthy);
    check("watchdog: not registered yet registers",
        decideWatchdogStep(true, S::notRegistered, true, true, true) == W::registerIt);
    check("watchdog DECOY: no heartbeat seconds after a registration waits, it does not re-register",
        decideWatchdogStep(true, S::enabled, true, false, true) == W::wait);
    check("watchdog DECOY: a re-registration that did not help is not repeated inside the gap",
        decideWatchdogStep(true, S::enabled, true, true, false) == W::broken);
    check("watchdog DECOY: a masked login item is not asked for again inside the gap",
        decideWatchdogStep(true, S::requiresApproval, true, true, false) == W::broken);
    check("watchdog DECOY: a heartbeat with the item not enabled still registers (alive never excuses a "
          "missing "
          "item)",
        decideWatchdogStep(true, S::notRegistered, false, true, true) == W::registerIt);
    check("watchdog: the first three attempts with no heartbeat are 5 minutes apart",
        watchdogAttemptGap(0) == 300 && watchdogAttemptGap(1) == 300 && watchdogAttemptGap(2) == 300);
    check("watchdog DECOY: after three with no heartbeat it asks hourly, never every 5 minutes for good",
        watchdogAttemptGap(3) == 3600 && watchdogAttemptGap(50) == 3600);
}

void watchdogHealthCases(const Check& check)
{
    const double now = 1'700'000'000;
    check("watchdog: no heartbeat file needs repair", watchdogNeedsRepair(std::nullopt, now));
    check(
        "watchdog: the Mac Studio case (a 70-minute-old heartbeat from a process that is gone) needs repair",
        watchdogNeedsRepair(WatchdogBeat { now - 70 * 60, false }, now));
    check("watchdog DECOY: one late write (5 s) from a live process never unregisters a working watchdog",
        !watchdogNeedsRepair(WatchdogBeat { now - 5, true }, now));
    check("watchdog CONTROL: a fresh heartbeat from a live process needs nothing",
        !watchdogNeedsRepair(WatchdogBeat { now - 0.5, true }, now)
            && watchdogAlive(WatchdogBeat { now - 0.5, true }, now));
    check("watchdog: a live process silent for 31 s (its beat is every second) is treated as stuck and needs "
          "repair",
        watchdogNeedsRepair(WatchdogBeat { now - 31, true }, now));
}

void installedCopyCases(const Check& check)
{
    const std::filesystem::path home = "/home/someone";
    check("watchdog CONTROL: the installed path is an installed copy",
        platform::InstallLayout::installed("/usr/bin/kovra-desktop", home));
    check("watchdog DECOY: the build robot's copy (the path bound on 2026-11-20) is not an installed copy",
        !platform::InstallLayout::installed(
            home / "Developer/kovra-desktop/build/programs/kovra-desktop/kovra-desktop", home));
}

} // namespace

int runLockSelftest(const std::function<void(const std::string&, bool)>& check)
{
    int failures = 0;
    const auto counted = [&](const std::string& name, bool ok) {
        failures += ok ? 0 : 1;
        check(name, ok);
    };
    secureInputCases(counted);
    foregroundAskCases(counted);
    foregroundFightCases(counted);
    localKeyWatchSelftest(counted);
    powerEngageCases(counted);
    touchReadCases(counted);
    powerEngagedCases(counted);
    coverLookCases(counted);
    markerCases(counted);
    passwordKeyCases(counted);
    fieldCases(counted);
    spotCases(counted);
    offMainReadingCase(counted);
    gateReadingCases(counted);
    backoffCases(counted);
    passwordCases(counted);
    lockselftest::networkCases(counted);
    watchdogRegistrationCases(counted);
    watchdogHealthCases(counted);
    installedCopyCases(counted);
    return failures;
}

int lockSelftestCLI()
{
    const int failures = runLockSelftest([](const std::string& name, bool ok) {
        std::fprintf(stdout, "%s %s\n", ok ? "PASS" : "FAIL", name.c_str());
        std::fflush(stdout);
    });
    if (failures == 0)
        std::fprintf(stdout, "ALL PASS\n");
    else
        std::fprintf(stdout, "%d FAILED\n", failures);
    std::fflush(stdout);
    return failures == 0 ? 0 : 1;
}

void installLockSelftestSwitch(AppShell& shell)
{
    shell.switches().attach(
        QStringLiteral("--kovra-lock-selftest"), [](const QStringList&) { return lockSelftestCLI(); },
        QStringLiteral(
            "run the host lock's decisions as named cases, print PASS or FAIL for each, and exit"));
}

} // namespace kovra
