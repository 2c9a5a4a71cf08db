// The injector's core: packet dispatch, posting with the marker, the burst log, modifiers and fn,
// and the key-landing and consent-prompt checks that run on the landing queue.
#include "engine/input/input_injector.h"

#include "engine/input/input_clocks.h"
#include "engine/input/input_format.h"
#include "engine/log/engine_log.h"
#include "platform/distributed_notifications.h"
#include "platform/process_runner.h"
#include "platform/utf8_cut.h"

#include <nlohmann/json.hpp>

#include <unistd.h>

namespace kovra {

using platform::InputEvent;
using platform::InputEventType;
namespace fmt = input_format;

namespace {

struct ModifierRow {
    uint64_t mask;
    int code;
};
constexpr ModifierRow kModifierMap[]
    = { { 0x20000, 56 }, { 0x40000, 59 }, { 0x80000, 58 }, { 0x100000, 55 } };

struct TrustState {
    std::mutex lock;
    std::optional<bool> lastLogged;
    double checkedAt = -1e18;
    bool cached = false;
};

TrustState& trust()
{
    static TrustState s;
    return s;
}

} // namespace

InputInjector::InputInjector(Options options)
    : log_(std::move(options.log))
    , poster_(std::move(options.poster))
    , accessibility_(std::move(options.accessibility))
{
    if (!log_) {
        log_ = [](const std::string& line) { kovra::log(line); };
    }
    if (!poster_) {
        poster_ = platform::EventPoster::openX11();
    }
    if (!accessibility_) {
        accessibility_ = std::make_shared<platform::SimAccessibility>();
    }
    launchMissionControl = []() -> std::optional<std::string> {
        return std::string("the window overview is not offered by this window manager");
    };
    launchApp = [](const AppCatalogEntry& entry) -> std::optional<std::string> {
        platform::ProcessSpec job;
        if (entry.argv.empty()) {
            job.program = entry.path;
        } else {
            job.program = entry.argv.front();
            job.arguments.assign(entry.argv.begin() + 1, entry.argv.end());
        }
        job.standardError = platform::ChildOutput::discard;
        if (job.program.empty() || !platform::startDetached(job)) {
            return std::string("could not start ") + (job.program.empty() ? "an empty command" : job.program);
        }
        return std::nullopt;
    };
    postNotification = [](const std::string& name, const std::string& json) {
        return platform::postDistributedNotification(name, json);
    };
    landingQueue_ = std::make_unique<SerialTimerQueue>("kovra.keylanding");
    queue_ = std::make_unique<SerialTimerQueue>("kovra.input");
}

InputInjector::~InputInjector() = default;

void InputInjector::log(const std::string& line)
{
    log_(line);
}

void InputInjector::enqueue(std::string data, std::string senderIdentity)
{
    queue_->async(
        [this, data = std::move(data), sender = std::move(senderIdentity)] { handle(data, sender); });
}

void InputInjector::handleForTest(const std::string& json)
{
    queue_->sync([&] { handle(json); });
}

void InputInjector::handle(std::string_view data, const std::string& senderIdentity)
{
    const auto decoded = InputMsg::decode(data);
    if (!decoded) {
        log("input: undecodable packet (" + std::to_string(data.size()) + " bytes)");
        return;
    }
    const InputMsg& m = *decoded;
    noteOp(m);
    static const std::set<std::string> pointerVerbs { "move", "click", "drag", "down", "dragged", "up",
        "scroll", "selftest" };
    if (pointerVerbs.count(m.t) && PointerYield::shouldYieldPointer(log_)) {
        return;
    }
    static const std::set<std::string> landingPointerVerbs { "click", "down", "drag", "dragged", "up",
        "scroll" };
    if (landingPointerVerbs.count(m.t)) {
        notePointerForLanding();
    }
    const std::string& t = m.t;
    if (t == "ping") {
        log("input: received ping ✓ — reverse data channel works");
    } else if (t == "selftest") {
        doSelftest();
    } else if (t == "move") {
        doMove(m);
    } else if (t == "click") {
        doClick(m);
    } else if (t == "drag") {
        doDrag(m);
    } else if (t == "down" || t == "dragged" || t == "up") {
        doButton(m);
    } else if (t == "scroll") {
        doScroll(m);
    } else if (t == "key") {
        doKey(m);
    } else if (t == "releaseModifiers") {
        releaseModifiersNow("viewer asked (focus loss or session end)");
    } else if (t == "swipe3") {
        doSwipe3(m);
    } else if (t == "openApp") {
        doOpenApp(m);
    } else if (t == "chunk" || t == "clip" || t == "pf") {
        if (clipboardHandler) {
            clipboardHandler(nlohmann::json::parse(data.begin(), data.end(), nullptr, false), senderIdentity);
        }
    } else if (t == "text") {
        doText(m);
    } else {
        // A verb this host does not know (a newer viewer's, or one meant for another part of the
        // host) is ignored; it is named once, so a viewer that sends it often fills no log.
        constexpr size_t kUnknownOpsLogged = 32;
        if (unknownOpsLogged_.size() < kUnknownOpsLogged && unknownOpsLogged_.insert(t).second) {
            log("input: unknown op '" + platform::cutUtf8(t, 64) + "' ignored (said once)");
        }
    }
}

void InputInjector::noteOp(const InputMsg& m)
{
    static const std::set<std::string> logged { "scroll", "key", "text", "move", "drag", "dragged", "up" };
    if (!logged.count(m.t)) {
        return;
    }
    const double now = uptimeSeconds();
    const auto it = lastOpLogged_.find(m.t);
    const double last = it == lastOpLogged_.end() ? -1e18 : it->second;
    if (!(now - last > 300)) {
        return;
    }
    lastOpLogged_[m.t] = now;
    std::string detail;
    if (m.t == "scroll") {
        detail = " u=" + m.u.value_or("lines") + " ph=" + m.ph.value_or("-")
            + " dy=" + fmt::fixed(m.dy.value_or(0), 1);
    } else if (m.t == "key") {
        detail = " code=" + std::to_string(m.code.value_or(-1)) + " flags=" + fmt::hex(m.flags.value_or(0));
    }
    log("input: first '" + m.t + "' of burst" + detail);
}

bool InputInjector::accessibilityTrusted()
{
    const double now = uptimeSeconds();
    {
        std::lock_guard lock(trust().lock);
        if (!(now - trust().checkedAt > 5)) {
            return trust().cached;
        }
    }
    const bool trusted = poster_ && poster_->trusted();
    std::lock_guard lock(trust().lock);
    trust().cached = trusted;
    trust().checkedAt = now;
    return trusted;
}

std::string InputInjector::reachText(bool reaching)
{
    if (reaching)
        return "input: the X server takes injected events (XTEST); they reach this computer.";
    return "input: injected events are NOT reaching this computer: the X server offers no XTEST extension, "
           "or the connection to the display was lost. The screen still shows, as capture needs no XTEST. "
           "Fix: run the session on an X server with XTEST (Xorg and Xvfb have it unless started with "
           "\"-extension XTEST\"), then restart Kovra Desktop.";
}

void InputInjector::post(std::optional<InputEvent> event)
{
    if (postSinkForTest) {
        if (event) {
            postSinkForTest(*event);
        }
        return;
    }
    const bool trusted = accessibilityTrusted();
    bool changed = false;
    {
        std::lock_guard lock(trust().lock);
        if (trust().lastLogged != trusted) {
            trust().lastLogged = trusted;
            changed = true;
        }
    }
    if (changed) {
        log(reachText(trusted));
    }
    const double now = uptimeSeconds();
    lastInjectAt_ = now;
    KovraActivityClock::noteInput(event ? std::optional(event->type) : std::nullopt, now);
    if (!event) {
        return;
    }
    KovraActivityClock::countHIDKeyDown(event->type);
    if (poster_) {
        poster_->post(*event, syntheticMarker);
    }
}

// Modifiers and fn

std::string InputInjector::modifierName(int code)
{
    switch (code) {
    case 54:
    case 55:
        return "cmd";
    case 56:
    case 60:
        return "shift";
    case 58:
    case 61:
        return "opt";
    case 59:
    case 62:
        return "ctrl";
    default:
        return "key" + std::to_string(code);
    }
}

std::string InputInjector::heldNames() const
{
    std::string names;
    for (int code : heldModifiers_) { // a std::set walks in ascending order
        names += (names.empty() ? "" : "+") + modifierName(code);
    }
    if (fnKeyHeld_) {
        names += (names.empty() ? "" : "+") + std::string("fn");
    }
    return names;
}

InputEvent InputInjector::keyEvent(int code, bool down) const
{
    InputEvent e;
    e.type = down ? InputEventType::keyDown : InputEventType::keyUp;
    e.keyCode = code;
    return e;
}

void InputInjector::reconcileModifiers(uint64_t flags, const std::string& why)
{
    setFnHeld((flags & fnBit) != 0, flags, why);
    for (const auto& row : kModifierMap) {
        const bool want = (flags & row.mask) != 0;
        const bool held = heldModifiers_.count(row.code) > 0;
        if (want == held) {
            continue;
        }
        InputEvent e = keyEvent(row.code, want);
        e.flags = flags;
        post(e);
        if (want) {
            heldModifiers_.insert(row.code);
        } else {
            heldModifiers_.erase(row.code);
        }
    }
}

void InputInjector::armStrandedRelease()
{
    if (strandedRelease_) {
        queue_->cancel(*strandedRelease_);
        strandedRelease_.reset();
    }
    if (heldModifiers_.empty() && !fnKeyHeld_) {
        return;
    }
    const size_t heldCount = heldModifiers_.size();
    strandedRelease_ = queue_->after(std::chrono::seconds(2), [this, heldCount] {
        strandedRelease_.reset();
        if (heldModifiers_.empty() && !fnKeyHeld_) {
            return;
        }
        const std::string names = heldNames();
        reconcileModifiers(0, "stranded: 2s without a key event");
        log("input: released stranded modifiers [" + names
            + "] after 2s without a key event (a lost key-up on the wire); held="
            + std::to_string(heldCount));
    });
}

void InputInjector::releaseModifiers(const std::string& reason)
{
    queue_->async([this, reason] { releaseModifiersNow(reason); });
}

void InputInjector::releaseModifiersNow(const std::string& reason)
{
    if (strandedRelease_) {
        queue_->cancel(*strandedRelease_);
        strandedRelease_.reset();
    }
    lastMoveSeq_ = INT64_MIN;
    if (heldModifiers_.empty() && !fnKeyHeld_) {
        return;
    }
    const std::string names = heldNames();
    reconcileModifiers(0, reason);
    log("input: released held modifiers [" + names + "] (" + reason + ")");
}

void InputInjector::setFnHeld(bool held, uint64_t flags, const std::string& why)
{
    if (held == fnKeyHeld_) {
        return;
    }
    InputEvent e = keyEvent(63, held);
    e.type = InputEventType::flagsChanged;
    e.flags = (flags & ~fnBit) | (held ? fnBit : 0);
    post(e);
    fnKeyHeld_ = held;
    const double now = uptimeSeconds();
    if (held) {
        fnHoldStartedAt_ = now;
        fnHoldMovesPosted_ = 0;
        fnHoldMovesDropped_ = 0;
        log("input: fn down posted as a flagsChanged key event (flags=" + fmt::hex(e.flags) + ") [" + why
            + "] under the pointer: " + appUnderPointer());
    } else {
        const double elapsed = fnHoldStartedAt_ ? now - *fnHoldStartedAt_ : 0;
        log("input: fn up posted as a flagsChanged key event (flags=" + fmt::hex(e.flags) + ") [" + why
            + "] after " + fmt::fixed(elapsed, 2) + "s: " + std::to_string(fnHoldMovesPosted_)
            + " fn-moves posted, " + std::to_string(fnHoldMovesDropped_) + " dropped as stale");
        fnHoldStartedAt_.reset();
    }
}

uint64_t InputInjector::heldFlagsWord() const
{
    uint64_t word = 0;
    for (const auto& row : kModifierMap) {
        if (heldModifiers_.count(row.code)) {
            word |= row.mask;
        }
    }
    return word;
}

uint64_t InputInjector::pointerFlags() const
{
    return heldFlagsWord() | ((fnKeyHeld_ || fnHeld_) ? fnBit : 0);
}

void InputInjector::noteLatchedModifiers(const std::string& what)
{
    const uint64_t macFlags = poster_ ? poster_->heldFlags() : 0;
    std::string latched;
    for (const auto& row : kModifierMap) {
        if ((macFlags & row.mask) && !heldModifiers_.count(row.code)) {
            latched += (latched.empty() ? "" : "+") + modifierName(row.code);
        }
    }
    if (latched.empty()) {
        return;
    }
    log("input: " + what + " while this computer holds " + latched
        + " outside Kovra (latched, flags=" + fmt::hex(macFlags) + "); the " + what
        + " carries only the viewer's modifiers (" + fmt::hex(heldFlagsWord()) + ")");
}

std::string InputInjector::appUnderPointer()
{
    if (!poster_) {
        return "unknown";
    }
    const auto p = poster_->pointerLocation();
    if (!p) {
        return "unknown";
    }
    for (const auto& w : poster_->windowsAt(*p)) {
        if (w.layer == 0) {
            return w.owner.empty() ? "unnamed window" : w.owner;
        }
    }
    return "no window (desktop)";
}

std::optional<platform::Keystroke> InputInjector::keystroke(char32_t c)
{
    switch (c) {
    case U' ':
        return platform::Keystroke { 49, 0 };
    case U'\t':
        return platform::Keystroke { 48, 0 };
    case U'\n':
    case U'\r':
        return platform::Keystroke { 36, 0 };
    default:
        break;
    }
    return poster_ ? poster_->keystrokeFor(c) : std::nullopt;
}

// Test reads

std::set<int> InputInjector::heldModifiersForTest()
{
    std::set<int> out;
    queue_->sync([&] { out = heldModifiers_; });
    return out;
}

bool InputInjector::fnKeyHeldForTest()
{
    bool out = false;
    queue_->sync([&] { out = fnKeyHeld_; });
    return out;
}

std::set<int> InputInjector::reconcileForTest(uint64_t flags)
{
    std::set<int> out;
    queue_->sync([&] {
        reconcileModifiers(flags, "a key or click carried the viewer's modifiers");
        out = heldModifiers_;
    });
    return out;
}

double InputInjector::lastInjectAtForTest()
{
    double out = 0;
    queue_->sync([&] { out = lastInjectAt_; });
    return out;
}

KeyLandingWatch::State InputInjector::landingStateForTest()
{
    std::lock_guard lock(landing_->lock);
    return landing_->landing;
}

void InputInjector::waitIdleForTest()
{
    queue_->sync([] {});
    landingQueue_->sync([] {});
}

// Key landing

void InputInjector::notePointerForLanding()
{
    std::lock_guard lock(landing_->lock);
    landing_->keyEpoch += 1;
    if (landing_->probe) {
        landing_->probe->second = true;
    }
    landing_->baseline.reset();
    if (landing_->baselineTimer) {
        landingQueue_->cancel(*landing_->baselineTimer);
    }
    const int epoch = landing_->keyEpoch;
    landing_->baselineTimer
        = landingQueue_->after(std::chrono::duration<double>(KeyLandingWatch::baselineAfterQuiet),
            [this, epoch] { takeLandingBaseline(epoch); });
}

void InputInjector::noteKeyForLanding(int code, uint64_t flags)
{
    const bool checkable = KeyLandingWatch::isCheckable(code, true, flags);
    const double now = uptimeSeconds();
    std::optional<LandingBaseline> started;
    int epoch = 0;
    {
        std::lock_guard lock(landing_->lock);
        epoch = landing_->keyEpoch + 1;
        landing_->keyEpoch = epoch;
        if (!landing_->probe) {
            const auto& b = landing_->baseline;
            if (checkable && b && b->epoch == epoch - 1 && now - b->at < KeyLandingWatch::baselineFreshFor) {
                landing_->probe = std::make_pair(*b, false);
                started = *b;
            }
        } else {
            landing_->probe->second = true;
        }
        landing_->baseline.reset();
        if (landing_->baselineTimer) {
            landingQueue_->cancel(*landing_->baselineTimer);
        }
        landing_->baselineTimer
            = landingQueue_->after(std::chrono::duration<double>(KeyLandingWatch::baselineAfterQuiet),
                [this, epoch] { takeLandingBaseline(epoch); });
    }
    if (started) {
        landingQueue_->after(std::chrono::duration<double>(KeyLandingWatch::readAfter),
            [this, b = *started] { finishLandingProbe(b); });
    }
}

void InputInjector::takeLandingBaseline(int epoch)
{
    {
        std::lock_guard lock(landing_->lock);
        if (landing_->keyEpoch != epoch || landing_->probe) {
            return;
        }
    }
    const double now = uptimeSeconds();
    const auto r = accessibility_->readFocusedField();
    if (!r) {
        return;
    }
    std::lock_guard lock(landing_->lock);
    if (landing_->keyEpoch == epoch && !landing_->probe) {
        landing_->baseline = LandingBaseline { r->reading, r->element, r->field, r->app, epoch, now };
    }
}

void InputInjector::finishLandingProbe(LandingBaseline b)
{
    const auto after = accessibility_->readFocusedField();
    std::optional<bool> verdict;
    int missesBefore = 0;
    KeyLandingWatch::Action action;
    KeyLandingWatch::State kept;
    {
        std::lock_guard lock(landing_->lock);
        const auto probe = landing_->probe;
        landing_->probe.reset();
        if (probe && !probe->second) {
            const bool same = after && after->element == b.element;
            verdict = KeyLandingWatch::compare(
                b.reading, after ? std::optional(after->reading) : std::nullopt, same);
        }
        missesBefore = landing_->landing.misses;
        action = KeyLandingWatch::record(verdict, b.field, uptimeSeconds(), landing_->landing, b.app);
        kept = landing_->landing;
    }
    const std::string rung = KeyLandingWatch::describe(kept.rung);
    if (verdict == true && missesBefore >= 1) {
        log("input: key landing: typed keys are landing again in " + b.app + " (repair so far: " + rung
            + ")");
    } else if (verdict == false) {
        const int shown = action.kind == KeyLandingWatch::Action::Kind::none ? kept.misses
                                                                             : KeyLandingWatch::missesPerRung;
        log("input: key landing: a typed key changed nothing in the focused field in " + b.app + " ("
            + std::to_string(shown) + " in a row; repair so far: " + rung + ")");
    }
    switch (action.kind) {
    case KeyLandingWatch::Action::Kind::rebuildSource:
        if (poster_) {
            poster_->renewKeySource();
        }
        log("input: KEYS NOT LANDING: " + action.reason + ". Repair 1 of 2: a fresh keyboard event source");
        break;
    case KeyLandingWatch::Action::Kind::relaunch: {
        log("input: KEYS NOT LANDING: " + action.reason
            + ". Repair 2 of 2: asking for a Kovra restart at the next pause");
        if (onKeysNotLanding) {
            std::weak_ptr<LandingShared> weak = landing_;
            const int landed = kept.landed;
            const int missed = kept.missedTotal;
            onKeysNotLanding(action.reason, [weak, landed, missed] {
                const auto shared = weak.lock();
                if (!shared) {
                    return false;
                }
                std::lock_guard lock(shared->lock);
                return KeyLandingWatch::stillFailing(landed, missed, shared->landing);
            });
        }
        break;
    }
    case KeyLandingWatch::Action::Kind::none:
        break;
    }
}

void InputInjector::noteClickForConsentPrompt(platform::DesktopPoint p)
{
    if (!onConsentPromptClick) {
        return;
    }
    landingQueue_->async([this, p] {
        const auto windows = consentWindowsForTest ? consentWindowsForTest()
            : poster_                              ? poster_->windowsAt(p)
                                                   : std::vector<platform::DesktopWindow> {};
        const auto w = ConsentPrompt::prompt(p, windows);
        if (!w) {
            return;
        }
        {
            std::lock_guard lock(landing_->lock);
            if (!landing_->consentLatch.admit(w->number, uptimeSeconds())) {
                return;
            }
        }
        log("input: click at (" + std::to_string(fmt::whole(p.x)) + "," + std::to_string(fmt::whole(p.y))
            + ") landed on a " + w->owner + " prompt (window " + std::to_string(w->number)
            + "); the prompt takes only keys, viewer told");
        onConsentPromptClick(w->owner);
    });
}

} // namespace kovra
