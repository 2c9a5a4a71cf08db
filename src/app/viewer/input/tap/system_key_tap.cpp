#include "app/viewer/input/tap/system_key_tap.h"

#include "app/shell/diag_log.h"
#include "app/shell/platform_words.h"
#include "app/viewer/input/capture_decision.h"
#include "app/viewer/input/hotkey_refresh_queue.h"
#include "app/viewer/input/local_shortcuts.h"
#include "platform/permissions.h"
#include "platform/secure_input.h"
#include "platform/system_log.h"
#include "platform/thread_handover.h"

#include <QAbstractSpinBox>
#include <QApplication>
#include <QComboBox>
#include <QGuiApplication>
#include <QLineEdit>
#include <QPlainTextEdit>
#include <QTextEdit>

#include <cmath>
#include <fstream>
#include <unistd.h>

namespace kovra::viewer {

using platform::GrabbedKey;
using platform::GrabVerdict;
using platform::InputEventType;
using platform::KeyGrabMode;
using platform::KeyGrabNotice;

namespace {

constexpr uint64_t kForwardedFlags = 0x1E0000;
constexpr uint64_t kHeldModifierFlags = 0x9E0000;

double steadySeconds()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

std::string hexLower(uint64_t v)
{
    char buffer[32];
    std::snprintf(buffer, sizeof buffer, "%llx", static_cast<unsigned long long>(v));
    return buffer;
}

const char* truth(bool b)
{
    return b ? "true" : "false";
}

} // namespace

CaptureRulesDecider::CaptureRulesDecider(std::shared_ptr<HotkeyRefreshQueue> refresh)
    : refresh_(std::move(refresh))
{
}

TapDecider::Decision CaptureRulesDecider::explain(Level level, Kind kind, uint16_t code, uint64_t flags) const
{
    if (kind == Kind::down && refresh_)
        refresh_->scheduleRefresh(false);
    const auto e = CaptureDecision::shared().explain(level, kind, code, flags);
    return { e.verdict, e.why ? std::optional<std::string>(e.why->label()) : std::nullopt };
}

std::vector<platform::GrabChord> CaptureRulesDecider::systemChords() const
{
    std::vector<platform::GrabChord> chords;
    for (const auto& key : grabCandidates(CaptureDecision::shared().snapshot()))
        chords.push_back({ uint16_t(key.code), key.mods });
    return chords;
}

std::string CaptureRulesDecider::releaseChordText() const
{
    return describe(CaptureDecision::shared().releaseChord());
}

std::string CaptureRulesDecider::lockChordText() const
{
    return describe(CaptureDecision::shared().lockChord());
}

SystemKeyTap::Services SystemKeyTap::Services::standard()
{
    Services s(platform::Defaults::standard());
    s.makeGrab = [](platform::KeyGrab::Decide decide, platform::KeyGrab::Notify notify) {
        return platform::KeyGrab::startX11(
            {}, std::move(decide), std::move(notify), { .threadName = "kovra.systemkeytap" });
    };
    s.gateFacts = [] { return appGateFacts(); };
    s.trusted = [] { return platform::systemPermissions()->accessibilityTrusted(); };
    s.keyboardQuiet = [] { return true; };
    s.log = [](const std::string& line) { DiagLog::shared().log(line); };
    s.systemLog
        = [](const std::string& line) { platform::SystemLog::write(platform::SystemLogLevel::notice, line); };
    s.remoteInput = &RemoteInputFile::shared();
    s.lockEvents = [] { return platform::createSessionEvents(); };
    s.powerEvents = [] { return platform::createPowerEvents(); };
    // The chords that stay here follow the person's settings and the dictation and key-binding
    // apps' files: read now, watched from here on, and re-checked as keys go down.
    auto& sources = CaptureDecision::shared();
    sources.reloadSettings(s.defaults);
    // The person's own release and lock chords, stored in the settings, replace the built-in ones.
    KovraShortcuts::shared().reload();
    auto refresh = std::make_shared<HotkeyRefreshQueue>(
        sources, [](const std::string& line) { DiagLog::shared().log(line); }, nullptr, s.defaults);
    refresh->loadNow();
    refresh->watch();
    s.decider = std::make_shared<CaptureRulesDecider>(std::move(refresh));
    return s;
}

SystemKeyTap::GateFacts SystemKeyTap::appGateFacts()
{
    GateFacts facts;
    facts.appActive = QGuiApplication::applicationState() == Qt::ApplicationActive;
    if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
        QWidget* focus = app->focusWidget();
        facts.textFieldHasKeyboard = qobject_cast<QLineEdit*>(focus) || qobject_cast<QTextEdit*>(focus)
            || qobject_cast<QPlainTextEdit*>(focus) || qobject_cast<QAbstractSpinBox*>(focus)
            || (qobject_cast<QComboBox*>(focus) && static_cast<QComboBox*>(focus)->isEditable());
        // A menu takes the keyboard without taking the focus.
        facts.ownMenuOpen = QApplication::activePopupWidget() != nullptr;
    }
    return facts;
}

void SystemKeyTap::followAppMenus()
{
    if (QCoreApplication* app = QCoreApplication::instance())
        app->installEventFilter(this);
}

bool SystemKeyTap::eventFilter(QObject* watched, QEvent* event)
{
    // Read once the menu's show or hide is through, when the app's list of open menus says so.
    if ((event->type() == QEvent::Show || event->type() == QEvent::Hide) && watched->isWidgetType()
        && static_cast<QWidget*>(watched)->windowType() == Qt::Popup)
        QMetaObject::invokeMethod(
            this, [this] { refreshGate(); }, Qt::QueuedConnection);
    return QObject::eventFilter(watched, event);
}

SystemKeyTap& SystemKeyTap::shared()
{
    static SystemKeyTap* tap = [] {
        auto* made = new SystemKeyTap(Services::standard());
        // Any focus or activation change may open or close the gate.
        if (auto* app = qobject_cast<QApplication*>(QCoreApplication::instance())) {
            QObject::connect(app, &QApplication::focusChanged, made, [made] { made->refreshGate(); });
            QObject::connect(
                app, &QGuiApplication::applicationStateChanged, made, [made] { made->refreshGate(); });
            made->followAppMenus();
        }
        return made;
    }();
    return *tap;
}

SystemKeyTap::SystemKeyTap(Services services, QObject* parent)
    : QObject(parent)
    , services_(std::move(services))
{
    level.set(standingLevel());
    watchdog_.setInterval(services_.watchdogInterval);
    connect(&watchdog_, &QTimer::timeout, this, [this] { watchdogTick(); });
    heartbeat_.setInterval(services_.heartbeatInterval);
    connect(&heartbeat_, &QTimer::timeout, this, [this] {
        if (grab_)
            grab_->heartbeat();
    });
    rearmTimer_.setSingleShot(true);
    connect(&rearmTimer_, &QTimer::timeout, this, [this] {
        degraded_ = false;
        degradeReason.set(std::nullopt);
        budget_.rearmed(); // no grab runs during a stand-down
        logLine("systemkeytap: re-arming after stand-down");
        sync();
    });
    if (services_.remoteInput)
        services_.remoteInput->current
            = [this] { return std::optional<RemoteInputFile::State>(remoteInputState()); };
}

SystemKeyTap::~SystemKeyTap()
{
    if (services_.remoteInput)
        services_.remoteInput->current = nullptr;
    grab_.reset(); // joins the tap thread, which lets the keyboard go
}

void SystemKeyTap::logLine(const std::string& line) const
{
    if (services_.log)
        services_.log(line);
}

void SystemKeyTap::systemLogLine(const std::string& line) const
{
    if (services_.systemLog)
        services_.systemLog(line);
}

SystemKeyTap::Level SystemKeyTap::standingLevel() const
{
    return viewer::standingLevel(services_.defaults);
}

void SystemKeyTap::setStandingLevel(Level value)
{
    if (value == Level::locked)
        return;
    storeStandingLevel(services_.defaults, value);
    if (level.get() != Level::locked)
        changeLevel(value);
    sync();
}

void SystemKeyTap::changeLevel(Level next)
{
    const Level before = level.get();
    level.set(next);
    // Keys sent down under a level that took more are owed their ups once it takes less.
    if (int(next) < int(before))
        sendOwedUps();
}

void SystemKeyTap::resetForSession(bool active)
{
    sessionActive_ = active;
    reseatsByRival_.clear();
    heldOffLogged_.clear();
    orderTick_ = 0;
    withheldRebuilds_ = 0;
    withheldStandDown_ = false;
    withheldReason.set(std::nullopt);
}

void SystemKeyTap::sessionDidStart()
{
    listenForLockers();
    resetForSession(true);
    changeLevel(standingLevel());
    lockDropReason.set(std::nullopt);
    sync();
}

void SystemKeyTap::sessionDidEnd()
{
    resetForSession(false);
    sendOwedUps();
    // Those who hear the level read why a lock ended as they hear it.
    lockDropReason.set(
        level.get() == Level::locked ? std::optional<std::string>("the session ended") : std::nullopt);
    changeLevel(standingLevel());
    lockDropReason.set(std::nullopt);
    {
        std::lock_guard lock(gateLock_);
        if (lastGateLogged_ == true)
            logLine("systemkeytap: gate CLOSED — session ended (keys act on THIS computer)");
        lastGateLogged_.reset();
    }
    sync();
}

void SystemKeyTap::setLevel(Level next)
{
    if (next == Level::locked) {
        lock();
        return;
    }
    const Level old = level.get();
    if (old == Level::locked)
        releaseLock("you chose " + std::string(title(next)));
    storeStandingLevel(services_.defaults, next);
    changeLevel(next);
    lockDropReason.set(std::nullopt);
    sync();
    logLine("systemkeytap: setLevel " + std::string(title(old)) + " → " + std::string(title(next))
        + " (stored as the standing preference)");
}

bool SystemKeyTap::lock()
{
    // While the desktop refuses the keyboard the lock could not hold: it waits until a retry of
    // the tap is given the keyboard.
    if (!sessionActive_ || !(services_.trusted && services_.trusted()) || tapRetries_ > 0
        || standAside_.aside())
        return false;
    changeLevel(Level::locked);
    lockDropReason.set(std::nullopt);
    sync();
    const std::string chord = services_.decider ? services_.decider->releaseChordText() : std::string("?");
    logLine("systemkeytap: LOCKED (total absorption, escape " + chord + ")");
    return true;
}

void SystemKeyTap::releaseLock(std::optional<std::string> reason)
{
    if (level.get() != Level::locked)
        return;
    // The reason first: those who hear the level read it as they hear it.
    lockDropReason.set(reason);
    changeLevel(standingLevel());
    sync();
    logLine("systemkeytap: lock released (" + reason.value_or("user") + ")");
}

void SystemKeyTap::toggleLock()
{
    if (level.get() == Level::locked)
        releaseLock(
            "you pressed " + (services_.decider ? services_.decider->lockChordText() : std::string("?")));
    else
        lock();
}

void SystemKeyTap::handKeyboardBack()
{
    if (!absorbing(level.get()))
        return;
    const std::string chord = services_.decider ? services_.decider->releaseChordText() : std::string("?");
    lockDropReason.set("you pressed " + chord);
    changeLevel(Level::shortcuts);
    sync();
    logLine("systemkeytap: keyboard handed back by " + chord + " → shortcuts");
}

void SystemKeyTap::sync()
{
    refreshGate();
    const bool trusted = services_.trusted && services_.trusted();
    if (sessionActive_ && level.get() != Level::off && trusted && !degraded_ && !withheldStandDown_
        && !standAside_.aside() && services_.decider) {
        start();
        requestMode();
    } else {
        stop();
    }
    publishRemoteInput();
}

KeyGrabMode SystemKeyTap::modeFor(Level l) const
{
    if (absorbing(l))
        return KeyGrabMode::keyboard;
    return l == Level::shortcuts ? KeyGrabMode::chords : KeyGrabMode::none;
}

void SystemKeyTap::requestMode()
{
    if (!grab_)
        return;
    const KeyGrabMode mode = modeFor(level.get());
    if (mode == requested_)
        return;
    requested_ = mode;
    heldReported_ = false;
    grab_->request(mode,
        mode == KeyGrabMode::chords ? services_.decider->systemChords()
                                    : std::vector<platform::GrabChord> {});
}

void SystemKeyTap::start()
{
    if (grab_)
        return;
    {
        std::lock_guard lock(gateLock_);
        chordDowns_.clear();
        pairing_ = {};
        keptDowns_.clear();
        modifierHold_.clear();
    }
    requested_ = KeyGrabMode::none;
    heldReported_ = false;
    stalled_ = false;
    if (services_.makeGrab)
        grab_ = services_.makeGrab([this](const GrabbedKey& key) { return handle(key); },
            [this](const KeyGrabNotice& notice) { hop([this, notice] { onNotice(notice); }); });
    if (!grab_) {
        systemLogLine(
            "[SystemKeyTap] keyboard grab unavailable (no usable display) — system keys stay local");
        if (level.get() == Level::locked)
            releaseLock("this desktop would not give Kovra the keyboard");
        tapPointLabel.set("not capturing");
        scheduleTapRetry();
        return;
    }
    refreshGate();
    watchdog_.start();
    heartbeat_.start();
}

void SystemKeyTap::stop()
{
    watchdog_.stop();
    heartbeat_.stop();
    if (!grab_)
        return;
    grab_->releaseNow();
    grab_.reset();
    requested_ = KeyGrabMode::none;
    heldReported_ = false;
    lastHookHealth_.reset();
    sendOwedUps();
    publishRemoteInput();
    tapPointLabel.set("not capturing");
    systemLogLine("[SystemKeyTap] released — system shortcuts act locally again");
}

void SystemKeyTap::quitNow()
{
    if (grab_)
        grab_->releaseNow();
    if (sessionActive_ || level.get() == Level::locked)
        sessionDidEnd();
    stop();
    if (services_.remoteInput)
        services_.remoteInput->shutdown();
}

void SystemKeyTap::onNotice(const KeyGrabNotice& notice)
{
    if (!grab_)
        return;
    switch (notice.kind) {
    case KeyGrabNotice::Kind::held:
        if (notice.mode == requested_)
            onTapHeld();
        break;
    case KeyGrabNotice::Kind::refused: {
        systemLogLine(
            "[SystemKeyTap] keyboard grab refused (" + notice.detail + ") — system keys stay local");
        if (level.get() == Level::locked)
            releaseLock("this desktop would not give Kovra the keyboard");
        stop();
        scheduleTapRetry();
        break;
    }
    case KeyGrabNotice::Kind::stalled:
        stalled_ = true;
        systemLogLine("[SystemKeyTap] main loop stalled — keyboard let go (" + notice.detail + ")");
        logLine("systemkeytap: main loop stalled, keyboard let go until it answers again");
        // Keys pressed meanwhile acted here; their ups may have too.
        sendOwedUps();
        break;
    case KeyGrabNotice::Kind::resumed:
        stalled_ = false;
        logLine("systemkeytap: main loop answers again, keyboard taken back");
        break;
    case KeyGrabNotice::Kind::released:
        // The release chord let the keyboard go on the tap thread; take what the level asks now.
        requested_ = KeyGrabMode::none;
        heldReported_ = false;
        sync();
        break;
    }
}

void SystemKeyTap::onTapHeld()
{
    heldReported_ = true;
    if (tapRetries_ > 0) {
        logLine("systemkeytap: the desktop gave the keyboard on retry " + std::to_string(tapRetries_));
        tapRetries_ = 0;
    }
    const bool atHID = requested_ == KeyGrabMode::keyboard;
    tapPointLabel.set(atHID ? "HID" : "session");
    const std::string taking
        = atHID ? "the whole keyboard is grabbed" : "only the chords it sends are grabbed";
    systemLogLine("[SystemKeyTap] " + taking + " (level " + std::string(rawValue(level.get())) + ")");
    const auto health = TapOrder::hookHealth(systemTapList(), int32_t(getpid()));
    logLine("systemkeytap: " + taking + " (" + std::string(title(level.get())) + "); the display registered "
        + TapOrder::words(health) + (atHID ? std::string() : "; keyboard grab " + secureInputHolder()));
    checkHookHealth(health);
    publishRemoteInput();
}

void SystemKeyTap::refreshGate()
{
    const GateFacts facts = services_.gateFacts ? services_.gateFacts() : GateFacts {};
    if (facts.textFieldHasKeyboard != lastEditingLogged_) {
        lastEditingLogged_ = facts.textFieldHasKeyboard;
        logLine(facts.textFieldHasKeyboard
                ? "systemkeytap: a text field in Kovra has the keyboard — keys stay on this computer"
                : "systemkeytap: Kovra's text field released the keyboard");
    }
    if (facts.ownMenuOpen != lastMenuLogged_) {
        lastMenuLogged_ = facts.ownMenuOpen;
        logLine(facts.ownMenuOpen ? "systemkeytap: a menu of Kovra is open — keys stay on this computer"
                                  : "systemkeytap: Kovra's menu closed");
    }
    // A menu of its own keeps the keys here (Escape closes it), but for a keyboard locked to the host.
    const bool menuHere = facts.ownMenuOpen && level.get() != Level::locked;
    const bool viewerKey = facts.seatWindowKey && !facts.textFieldHasKeyboard && !menuHere;
    {
        std::lock_guard lock(gateLock_);
        mirror_ = { level.get(), sessionActive_, facts.appActive, viewerKey };
    }
    const bool open = sessionActive_ && level.get() != Level::off && facts.appActive && viewerKey;
    if (gateWasOpen_ && !open)
        sendOwedUps();
    gateWasOpen_ = open;
    standAside_.windowHasKeyboard(sessionActive_ && facts.appActive && viewerKey);
    endStandAsideIfBack();
    publishRemoteInput();
}

void SystemKeyTap::listenForLockers()
{
    if (listeningForLockers_)
        return;
    listeningForLockers_ = true;
    if (services_.lockEvents && (lockEvents_ = services_.lockEvents())
        && !lockEvents_->start([this](const std::string& what) { desktopLockSignal(what); }))
        logLine("systemkeytap: neither logind nor the screen saver can be heard; a screen locker finds the "
                "keyboard taken while a session window has it");
    if (services_.powerEvents && (powerEvents_ = services_.powerEvents()))
        powerEvents_->start([this](platform::PowerEvent event) {
            if (event == platform::PowerEvent::willSleep)
                desktopLockSignal("Sleep");
        });
}

void SystemKeyTap::desktopLockSignal(const std::string& what)
{
    static const std::map<std::string, std::string> locking { { "Lock", "logind locks the session" },
        { "ScreenSaverOn", "the screen saver came on" }, { "Sleep", "the computer is about to sleep" } };
    // Waking is no end of the lock: the locker started for the sleep shows now.
    static const std::map<std::string, std::string> over { { "Unlock", "logind unlocked the session" },
        { "ScreenSaverOff", "the screen saver went off" } };
    if (const auto it = locking.find(what); it != locking.end()) {
        if (!standAside_.locking())
            return;
        if (level.get() == Level::locked)
            releaseLock("this desktop is locking its screen");
        sync();
        // Said once the keyboard is let go.
        logLine("systemkeytap: this desktop is locking its screen (" + it->second
            + "): the keyboard is left to its locker until you are back in the session window");
    } else if (const auto back = over.find(what); back != over.end() && standAside_.aside()) {
        logLine("systemkeytap: " + back->second + " while the keyboard is left to the locker");
        standAside_.lockOver();
        endStandAsideIfBack();
    }
}

void SystemKeyTap::endStandAsideIfBack()
{
    if (!standAside_.takeEnded())
        return;
    logLine("systemkeytap: back in the session window after this desktop's lock; taking the keyboard again");
    // Not from inside the gate's own refresh, which sync() calls.
    QTimer::singleShot(0, this, [this] { sync(); });
}

void SystemKeyTap::seatLegEnded(const std::string& seat)
{
    for (const auto& up : pressed_.takeOwed(seat))
        if (services_.deliverKeyTo)
            services_.deliverKeyTo(seat, up.code, false, up.flags);
}

void SystemKeyTap::sendOwedUps()
{
    for (const std::string& seat : pressed_.seatsOwed())
        seatLegEnded(seat);
}

RemoteInputFile::State SystemKeyTap::remoteInputState() const
{
    Mirror m;
    {
        std::lock_guard lock(gateLock_);
        m = mirror_;
    }
    RemoteInputFile::State s;
    const bool running = grab_ != nullptr;
    s.forwarding = running && m.sessionActive && m.appActive && m.viewerKey && absorbing(m.level);
    s.level = std::string(rawValue(m.level));
    if (running) {
        if (!lastHookHealth_)
            s.hook = "not-measured";
        else if (std::holds_alternative<TapOrder::ReceivesKeys>(*lastHookHealth_))
            s.hook = "receives-keys";
        else if (std::holds_alternative<TapOrder::ModifiersOnly>(*lastHookHealth_))
            s.hook = "modifiers-only";
        else
            s.hook = "not-measured";
        s.hookPoint = requested_ == KeyGrabMode::keyboard ? "hid" : "session";
        s.refusedAttempts = 0;
    } else {
        s.hook = tapRetries_ > 0 ? "refused" : "not-measured";
        s.hookPoint = "none";
        s.refusedAttempts = tapRetries_;
    }
    s.viewing = m.sessionActive && m.viewerKey;
    return s;
}

void SystemKeyTap::publishRemoteInput()
{
    if (services_.remoteInput)
        services_.remoteInput->publish(remoteInputState());
}

// ---- tap thread ----

void SystemKeyTap::hop(std::function<void()> work)
{
    QMetaObject::invokeMethod(this, platform::handedOver(std::move(work)), Qt::QueuedConnection);
}

GrabVerdict SystemKeyTap::handle(const GrabbedKey& key)
{
    const auto began = std::chrono::steady_clock::now();
    const GrabVerdict verdict = decide(key);
    noteBodyTime(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - began).count());
    return verdict;
}

GrabVerdict SystemKeyTap::decide(const GrabbedKey& key)
{
    Mirror m;
    bool logGate = false;
    const bool gateOpen = [&] {
        std::lock_guard lock(gateLock_);
        m = mirror_;
        const bool open = m.appActive && m.viewerKey;
        if (m.sessionActive && m.level != Level::off && lastGateLogged_ != open) {
            lastGateLogged_ = open;
            logGate = true;
        }
        return open;
    }();
    if (!m.sessionActive || m.level == Level::off || !gateOpen) {
        modifierHold_.clear();
        if (m.level == Level::locked)
            hop([this] { releaseLock("the session window stopped being frontmost"); });
        if (logGate)
            hop([this, m] {
                logLine("systemkeytap: gate CLOSED — keys act on THIS computer (appActive="
                    + std::string(truth(m.appActive)) + " viewerKey=" + truth(m.viewerKey) + ")");
            });
        return GrabVerdict::passLocally;
    }
    if (logGate)
        hop([this, m] {
            logLine("systemkeytap: gate OPEN — " + std::string(title(m.level)) + ": "
                + (absorbing(m.level) ? "absorbing to remote"
                                      : "system shortcuts only, the rest act on THIS computer"));
        });

    const uint16_t code = key.macCode;
    const uint64_t flags = key.flags;
    TapDecider::Kind kind = TapDecider::Kind::flags;
    if (key.type == InputEventType::keyDown) {
        kind = TapDecider::Kind::down;
    } else if (key.type == InputEventType::keyUp) {
        if (chordDowns_.erase(code))
            return GrabVerdict::swallow;
        if (pairing_.upStaysLocal(code))
            return keptDowns_.erase(code) ? GrabVerdict::keepHere : GrabVerdict::passLocally;
        kind = TapDecider::Kind::up;
    }
    const TapDecider::Decision decision = services_.decider->explain(m.level, kind, code, flags);
    // A key kept here for a reason (a screenshot chord, a dictation key) is this desktop's alone;
    // one that is simply not taken (Super+V at Immersive) still goes to the focused window, which
    // may be the session's and handle it there.
    const bool keptHere = decision.verdict == TapDecider::Verdict::local && decision.why.has_value();
    pairing_.note(kind, code, decision.verdict);
    if (kind == TapDecider::Kind::down) {
        if (keptHere)
            keptDowns_.insert(code);
        else
            keptDowns_.erase(code);
    }
    const uint64_t bit = PressedKeys::modifierBit(code);
    const uint64_t sent = flags & kForwardedFlags;
    // A modifier's press waits for the key it goes with (ModifierHold).
    const auto sendModifier = [&] {
        if (flags & bit) {
            modifierHold_.pressed(code, sent);
            return;
        }
        for (const auto& k : modifierHold_.released(code, sent))
            deliver(k.code, k.down, k.flags);
    };
    const auto sendHeldBefore = [&] {
        for (const auto& k : modifierHold_.goesAcross(sent))
            deliver(k.code, k.down, k.flags);
    };
    switch (decision.verdict) {
    case TapDecider::Verdict::local:
        if (kind == TapDecider::Kind::down) {
            // Kept here: its modifiers were this desktop's chord. Only not taken: the session's
            // window may still send the key across, with its modifiers.
            if (keptHere)
                modifierHold_.keptHere();
            else
                sendHeldBefore();
        }
        if ((kind == TapDecider::Kind::down || (kind == TapDecider::Kind::flags && code == 63))
            && decision.why) {
            const uint64_t held = flags & kHeldModifierFlags;
            const std::string logKey = std::to_string(code) + ":" + std::to_string(held) + ":" + *decision.why
                + ":" + std::string(rawValue(m.level));
            if (localLogged_.insert(logKey).second)
                hop([this, code, held, why = *decision.why, l = m.level] {
                    logLine(platformText(QString::fromStdString("capture: code=" + std::to_string(code)
                                             + " flags=0x" + hexLower(held) + " stays on this computer: " + why
                                             + ", under " + std::string(title(l))))
                                .toStdString());
                });
        }
        return keptHere && kind != TapDecider::Kind::flags ? GrabVerdict::keepHere : GrabVerdict::passLocally;
    case TapDecider::Verdict::forward:
        if (kind == TapDecider::Kind::flags) {
            if (!bit)
                return GrabVerdict::swallow;
            sendModifier();
            return GrabVerdict::passLocally;
        }
        if (kind == TapDecider::Kind::down)
            sendHeldBefore();
        deliver(code, kind == TapDecider::Kind::down, sent);
        return GrabVerdict::swallow;
    case TapDecider::Verdict::mirrorAndPass:
        if (bit)
            sendModifier();
        return GrabVerdict::passLocally;
    case TapDecider::Verdict::releaseChord:
        modifierHold_.keptHere();
        chordDowns_.insert(code);
        hop([this] { handKeyboardBack(); });
        // Let the keyboard go here and now: the main thread may be the reason for the chord.
        return GrabVerdict::releaseKeyboard;
    case TapDecider::Verdict::armChord:
        modifierHold_.keptHere();
        chordDowns_.insert(code);
        hop([this] { toggleLock(); });
        return GrabVerdict::swallow;
    }
    return GrabVerdict::passLocally;
}

void SystemKeyTap::deliver(uint16_t code, bool down, uint64_t flags)
{
    hop([this, code, down, flags] {
        if (!services_.deliverKey)
            return;
        if (const auto seat = services_.deliverKey(code, down, flags))
            pressed_.note(*seat, code, down);
    });
}

void SystemKeyTap::noteBodyTime(double ms)
{
    const TapBudget::Verdict verdict = budget_.record(ms, steadySeconds());
    if (verdict.trip)
        hop([this, reason = verdict.reason, coolOff = budget_.coolOffSeconds()] {
            degrade(reason, coolOff);
        });
}

// ---- guards (main thread) ----

void SystemKeyTap::scheduleTapRetry()
{
    if (tapRetryPending_)
        return;
    tapRetryPending_ = true;
    // Each retry makes a new grab on a new display connection: a relaunch would try nothing more.
    const int n = ++tapRetries_;
    const int seconds = std::min(60, 2 * (1 << std::min(n - 1, 5)));
    logLine("systemkeytap: the desktop refused the keyboard grab (attempt " + std::to_string(n)
        + "); the system keys stay on this computer until it is accepted; trying again in "
        + std::to_string(seconds) + "s");
    QTimer::singleShot(
        std::chrono::milliseconds(std::llround(seconds * 1000 * services_.delayScale)), this, [this] {
            tapRetryPending_ = false;
            sync();
        });
    publishRemoteInput();
}

void SystemKeyTap::watchdogTick()
{
    if (!grab_)
        return;
    refreshGate();
    platform::KeyGrab* const before = grab_.get();
    if (heldReported_ && !stalled_ && grab_->heldMode() == KeyGrabMode::none
        && requested_ != KeyGrabMode::none) {
        systemLogLine("[SystemKeyTap] grab found lost — taking it again");
        logLine("systemkeytap: watchdog re-enabled a disabled tap");
        requested_ = KeyGrabMode::none;
        heldReported_ = false;
        requestMode();
    }
    checkHookHealth(std::nullopt);
    if (grab_.get() == before)
        checkTapOrder();
}

void SystemKeyTap::checkHookHealth(std::optional<TapOrder::HookHealth> given)
{
    if (!grab_ || !heldReported_)
        return;
    const TapOrder::HookHealth health
        = given.value_or(TapOrder::hookHealth(systemTapList(), int32_t(getpid())));
    if (health != lastHookHealth_) {
        lastHookHealth_ = health;
        publishRemoteInput();
    }
    if (const auto* keys = std::get_if<TapOrder::ReceivesKeys>(&health)) {
        if (withheldReason.get()) {
            withheldReason.set(std::nullopt);
            logLine(std::string("systemkeytap: key presses reach the keyboard hook again (")
                + (keys->atHID ? "HID" : "session") + " point, rebuild " + std::to_string(withheldRebuilds_)
                + ")");
        }
        return;
    }
    const auto* only = std::get_if<TapOrder::ModifiersOnly>(&health);
    if (!only)
        return;
    if (!withheldReason.get()) {
        withheldReason.set("another program holds the keyboard, so the X server keeps key presses from Kovra");
        logLine(std::string("systemkeytap: the keyboard hook (")
            + (only->atHID ? "whole keyboard" : "chords only")
            + ") receives MODIFIER KEYS ONLY, so key presses and the chords they make act on THIS computer "
              "(keyboard grab "
            + secureInputHolder() + "); the floating control now says Paused");
    }
    const bool quiet = services_.keyboardQuiet ? services_.keyboardQuiet() : true;
    switch (TapOrder::withheldStep(withheldRebuilds_, quiet)) {
    case TapOrder::WithheldStep::rebuild:
        ++withheldRebuilds_;
        logLine("systemkeytap: rebuilding the keyboard hook (" + std::to_string(withheldRebuilds_) + " of "
            + std::to_string(TapOrder::maxWithheldRebuilds) + ")");
        stop();
        sync();
        break;
    case TapOrder::WithheldStep::waitForQuiet:
        break;
    case TapOrder::WithheldStep::giveUp:
        withheldStandDown_ = true;
        logLine("systemkeytap: the rebuilt hook is withheld too: standing it down for this session. "
                "Shortcuts act on "
                "THIS computer; reopening Kovra retries");
        if (level.get() == Level::locked)
            releaseLock("another program holds the keyboard, so the X server keeps key presses from Kovra");
        sync();
        break;
    }
}

void SystemKeyTap::checkTapOrder()
{
    ++orderTick_;
    if (orderTick_ % 3 != 0 || withheldReason.get() || !heldReported_)
        return;
    const bool quiet = services_.keyboardQuiet ? services_.keyboardQuiet() : true;
    const auto verdict = TapOrder::decide(
        systemTapList(), int32_t(getpid()), quiet, reseatsByRival_, requested_ == KeyGrabMode::keyboard);
    if (const auto* reseat = std::get_if<TapOrder::Reseat>(&verdict)) {
        const int n = ++reseatsByRival_[reseat->rivalPid];
        lastOrderNote_.clear();
        stop();
        sync();
        logLine("systemkeytap: re-seat attempt " + std::to_string(n) + " against "
            + processName(reseat->rivalPid) + " (pid " + std::to_string(reseat->rivalPid) + ")");
    } else if (const auto* hold = std::get_if<TapOrder::HoldOff>(&verdict)) {
        if (heldOffLogged_.insert(hold->rivalPid).second)
            logLine("systemkeytap: " + processName(hold->rivalPid) + " (pid " + std::to_string(hold->rivalPid)
                + ") is ahead of our keyboard tap again after " + std::to_string(hold->reseatsAgainstIt)
                + " re-seats against it; holding off against it for the rest of this session");
    } else if (const auto* unmeasured = std::get_if<TapOrder::NotMeasured>(&verdict)) {
        const std::string note = "systemkeytap: tap order NOT MEASURED: " + unmeasured->reason;
        if (note != lastOrderNote_) {
            lastOrderNote_ = note;
            logLine(note);
        }
    } else if (std::holds_alternative<TapOrder::InFront>(verdict)) {
        lastOrderNote_.clear();
    }
}

void SystemKeyTap::degrade(const std::string& reason, double coolOff)
{
    if (degraded_)
        return;
    degraded_ = true;
    degradeReason.set(reason);
    char line[256];
    std::snprintf(line, sizeof line,
        "[SystemKeyTap] STOOD DOWN: %s — shortcuts act on this computer; retrying in %.0fs", reason.c_str(),
        coolOff);
    systemLogLine(line);
    logLine("systemkeytap: stood down (" + reason + ") — retry in " + std::to_string(std::llround(coolOff))
        + "s");
    if (level.get() == Level::locked)
        releaseLock("Kovra paused its own key hook");
    sync();
    rearmTimer_.start(std::chrono::milliseconds(std::llround(coolOff * 1000 * services_.delayScale)));
}

// ---- static helpers ----

std::vector<TapOrder::Entry> SystemKeyTap::systemTapList()
{
    std::vector<TapOrder::Entry> list;
    for (const auto& row : platform::liveKeyGrabs()) {
        TapOrder::Entry e;
        e.pid = int32_t(row.pid);
        e.atHID = row.mode == KeyGrabMode::keyboard;
        e.watchesKeys = row.watchesKeys;
        e.watchesFlags = row.watchesFlags;
        list.push_back(e);
    }
    return list;
}

std::string SystemKeyTap::processName(int64_t pid)
{
    std::ifstream comm("/proc/" + std::to_string(pid) + "/comm");
    std::string name;
    if (comm && std::getline(comm, name) && !name.empty())
        return name;
    return "pid " + std::to_string(pid);
}

bool SystemKeyTap::secureInputOn() const
{
    if (grab_ && grab_->heldMode() == KeyGrabMode::keyboard)
        return false;
    return platform::SecureInput::enabled();
}

std::string SystemKeyTap::secureInputHolder()
{
    const auto grabbed = platform::SecureInput::keyboardGrabbedElsewhere();
    if (!grabbed)
        return "unknown";
    return *grabbed ? "held by another client" : "off";
}

} // namespace kovra::viewer
