// The X11 key grab: XGrabKeyboard for every key, XGrabKey (synchronous, on the root window) for
// chords, on a connection and thread of its own. The thread also watches the main loop's
// heartbeat and lets the keyboard go when it stops: an X server never times a grab out.
#include "platform/event_tap.h"
#include "platform/key_grab_registry.h"
#include "platform/mac_key_codes.h"
#include "platform/posted_event_ledger.h"
#include "platform/x11/xcb_connection.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <xcb/xtest.h>

namespace kovra::platform {

namespace {

constexpr uint16_t kXShift = XCB_MOD_MASK_SHIFT;
constexpr uint16_t kXLock = XCB_MOD_MASK_LOCK;
constexpr uint16_t kXControl = XCB_MOD_MASK_CONTROL;
constexpr uint16_t kXAlt = XCB_MOD_MASK_1;
constexpr uint16_t kXNumLock = XCB_MOD_MASK_2;
constexpr uint16_t kXSuper = XCB_MOD_MASK_4;

uint64_t macFlagsOfXState(uint16_t state)
{
    uint64_t flags = 0;
    if (state & kXShift)
        flags |= EventFlags::shift;
    if (state & kXControl)
        flags |= EventFlags::control;
    if (state & kXAlt)
        flags |= EventFlags::option;
    if (state & kXSuper)
        flags |= EventFlags::command;
    if (state & kXLock)
        flags |= 0x10000;
    return flags;
}

uint16_t xStateOfMacFlags(uint64_t flags)
{
    uint16_t state = 0;
    if (flags & EventFlags::shift)
        state |= kXShift;
    if (flags & EventFlags::control)
        state |= kXControl;
    if (flags & EventFlags::option)
        state |= kXAlt;
    if (flags & EventFlags::command)
        state |= kXSuper;
    return state;
}

// Grab objects of this process that are alive.
std::atomic<int> liveX11KeyGrabs { 0 };

// A keyboard grab sends the focused window a FocusOut (mode Grab) and its end a FocusIn (mode
// Ungrab); the focus itself has not moved. Qt reads the FocusOut as the app losing focus, so
// while our own grab runs (or replays a key: ungrab, type, re-grab) the app would look inactive
// and the tap's gate would close on every grab. Grab and Ungrab FocusOuts are kept from Qt while
// this process has a grab; real focus changes (modes Normal and WhileGrabbed) still reach it.
// Every FocusIn reaches Qt, whoever's grab it ends: the filter runs when Qt reads the event, not
// when the server sent it, so the FocusIn of another client's ended grab (a screen locker's) can
// be read after our grab is back. Kept from Qt, it would leave the app inactive for good, its
// window focused, after the locker's FocusOut.
class OwnGrabFocusFilter final : public QAbstractNativeEventFilter {
public:
    bool nativeEventFilter(const QByteArray& eventType, void* message, qintptr*) override
    {
        if (eventType != "xcb_generic_event_t" || liveX11KeyGrabs.load() == 0)
            return false;
        const auto* event = static_cast<const xcb_generic_event_t*>(message);
        if (!x11::fromServer(event) || (event->response_type & 0x7f) != XCB_FOCUS_OUT)
            return false;
        const auto* focus = reinterpret_cast<const xcb_focus_out_event_t*>(event);
        return focus->mode == XCB_NOTIFY_MODE_GRAB || focus->mode == XCB_NOTIFY_MODE_UNGRAB;
    }
};

void keepAppFocusThroughOwnGrabs()
{
    auto* app = QCoreApplication::instance();
    if (!app || QThread::currentThread() != app->thread())
        return;
    // One filter for the process, kept in static storage (its destructor leaves a gone app alone).
    static OwnGrabFocusFilter filter;
    static const bool installed = [app] {
        app->installNativeEventFilter(&filter);
        return true;
    }();
    (void)installed;
}

class X11KeyGrab final : public KeyGrab {
public:
    X11KeyGrab(std::unique_ptr<x11::XcbConnection> conn, Decide decide, Notify notify, Options options)
        : conn_(std::move(conn))
        , decide_(std::move(decide))
        , notify_(std::move(notify))
        , options_(std::move(options))
        , wake_(eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK))
    {
        ++liveX11KeyGrabs;
        heartbeat();
    }

    bool setUp()
    {
        const xcb_query_extension_reply_t* ext = xcb_get_extension_data(conn_->get(), &xcb_test_id);
        if (!ext || !ext->present || wake_ < 0)
            return false;
        thread_ = std::thread([this] { run(); });
        pthread_setname_np(thread_.native_handle(), options_.threadName.substr(0, 15).c_str());
        return true;
    }

    ~X11KeyGrab() override
    {
        stop_ = true;
        wake();
        if (thread_.joinable())
            thread_.join();
        --liveX11KeyGrabs;
        if (wake_ >= 0)
            close(wake_);
        keyGrabRegistry().remove(this);
    }

    void request(KeyGrabMode mode, std::vector<GrabChord> chords) override
    {
        {
            std::lock_guard lock(mutex_);
            wantedMode_ = mode;
            wantedChords_ = std::move(chords);
            ++wantedSerial_;
        }
        wake();
    }

    void heartbeat() override { lastBeat_ = std::chrono::steady_clock::now().time_since_epoch().count(); }

    void releaseNow() override
    {
        if (std::this_thread::get_id() == thread_.get_id()) {
            {
                std::lock_guard lock(mutex_);
                wantedMode_ = KeyGrabMode::none;
                wantedChords_.clear();
                ++wantedSerial_;
                appliedSerial_ = wantedSerial_;
            }
            letGo();
            return;
        }
        std::unique_lock lock(mutex_);
        wantedMode_ = KeyGrabMode::none;
        wantedChords_.clear();
        const uint64_t serial = ++wantedSerial_;
        lock.unlock();
        wake();
        lock.lock();
        applied_.wait_for(
            lock, std::chrono::seconds(1), [&] { return appliedSerial_ >= serial || threadEnded_; });
    }

    KeyGrabMode heldMode() const override { return held_.load(); }

private:
    void wake()
    {
        if (wake_ >= 0) {
            const uint64_t one = 1;
            [[maybe_unused]] auto n = ::write(wake_, &one, sizeof one);
        }
    }

    bool beatIsLate() const
    {
        const auto beat
            = std::chrono::steady_clock::time_point(std::chrono::steady_clock::duration(lastBeat_.load()));
        return std::chrono::steady_clock::now() - beat > options_.stallLimit;
    }

    void run()
    {
        xcb_connection_t* c = conn_->get();
        pollfd fds[2] = { { xcb_get_file_descriptor(c), POLLIN, 0 }, { wake_, POLLIN, 0 } };
        while (!stop_ && !conn_->hasError()) {
            uint64_t drained = 0;
            [[maybe_unused]] auto n = read(wake_, &drained, sizeof drained);
            applyWanted();
            watchHeartbeat();
            while (xcb_generic_event_t* ev = xcb_poll_for_event(c)) {
                handle(ev);
                std::free(ev);
            }
            xcb_flush(c);
            if (poll(fds, 2, 200) < 0 && errno != EINTR)
                break;
        }
        letGo();
        if (conn_->hasError() && !stop_)
            notify_({ KeyGrabNotice::Kind::refused, KeyGrabMode::none, GrabRefusal::unusable,
                "the display connection broke" });
        std::lock_guard lock(mutex_);
        threadEnded_ = true;
        applied_.notify_all();
    }

    void applyWanted()
    {
        KeyGrabMode mode;
        std::vector<GrabChord> chords;
        uint64_t serial;
        {
            std::lock_guard lock(mutex_);
            if (appliedSerial_ == wantedSerial_)
                return;
            mode = wantedMode_;
            chords = wantedChords_;
            serial = wantedSerial_;
        }
        letGo();
        mode_ = mode;
        chords_ = std::move(chords);
        if (!stalled_ && mode != KeyGrabMode::none) {
            const auto refusal = take();
            if (refusal)
                notify_(*refusal);
            else
                notify_({ KeyGrabNotice::Kind::held, mode, GrabRefusal::conflict, detail_ });
        }
        std::lock_guard lock(mutex_);
        appliedSerial_ = serial;
        applied_.notify_all();
    }

    void watchHeartbeat()
    {
        const bool late = beatIsLate();
        if (!stalled_ && late && mode_ != KeyGrabMode::none) {
            stalled_ = true;
            letGo();
            notify_({ KeyGrabNotice::Kind::stalled, mode_, GrabRefusal::conflict,
                "no main-loop heartbeat for " + std::to_string(options_.stallLimit.count()) + " ms" });
        } else if (stalled_ && !late) {
            stalled_ = false;
            if (mode_ == KeyGrabMode::none)
                return;
            if (const auto refusal = take())
                notify_(*refusal);
            else
                notify_({ KeyGrabNotice::Kind::resumed, mode_, GrabRefusal::conflict, detail_ });
        }
    }

    // Takes mode_; a refusal notice when it could not.
    std::optional<KeyGrabNotice> take()
    {
        xcb_connection_t* c = conn_->get();
        detail_.clear();
        if (mode_ == KeyGrabMode::keyboard) {
            auto reply = x11::takeReply(xcb_grab_keyboard_reply(c,
                xcb_grab_keyboard(
                    c, 0, conn_->root(), XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
                nullptr));
            if (!reply)
                return KeyGrabNotice { KeyGrabNotice::Kind::refused, mode_, GrabRefusal::unusable,
                    "the display did not answer the keyboard grab" };
            if (reply->status != XCB_GRAB_STATUS_SUCCESS) {
                static const char* const words[] = { "success", "held by another client", "invalid time",
                    "not viewable", "frozen by another client" };
                const char* word = reply->status < 5 ? words[reply->status] : "refused";
                return KeyGrabNotice { KeyGrabNotice::Kind::refused, mode_, GrabRefusal::conflict,
                    std::string("keyboard grab ") + word };
            }
            setHeld(KeyGrabMode::keyboard);
            return std::nullopt;
        }
        // Chords: each in every lock and num-lock combination, so those states do not matter.
        size_t taken = 0;
        std::string missed;
        for (const GrabChord& chord : chords_) {
            const auto row = macKeyRow(chord.macCode);
            if (!row) {
                missed += (missed.empty() ? "" : ", ") + std::to_string(chord.macCode) + " (unmapped)";
                continue;
            }
            bool ok = true;
            for (uint16_t extra : { uint16_t(0), kXLock, kXNumLock, uint16_t(kXLock | kXNumLock) }) {
                auto cookie = xcb_grab_key_checked(c, 0, conn_->root(),
                    uint16_t(xStateOfMacFlags(chord.flags) | extra), row->xKeycode, XCB_GRAB_MODE_ASYNC,
                    XCB_GRAB_MODE_SYNC);
                if (xcb_generic_error_t* error = xcb_request_check(c, cookie)) {
                    ok = false;
                    std::free(error);
                }
            }
            if (ok) {
                ++taken;
                grabbedChords_.push_back(chord);
            } else {
                missed += (missed.empty() ? "" : ", ") + std::to_string(chord.macCode)
                    + " held by another client";
            }
        }
        if (conn_->hasError())
            return KeyGrabNotice { KeyGrabNotice::Kind::refused, mode_, GrabRefusal::unusable,
                "the display connection broke" };
        if (!chords_.empty() && taken == 0)
            return KeyGrabNotice { KeyGrabNotice::Kind::refused, mode_, GrabRefusal::conflict,
                "no chord could be taken: " + missed };
        detail_ = missed.empty() ? std::string() : "chords not taken: " + missed;
        setHeld(KeyGrabMode::chords);
        return std::nullopt;
    }

    void setHeld(KeyGrabMode mode)
    {
        held_ = mode;
        KeyGrabRow row { int64_t(getpid()), mode, false, false };
        if (mode == KeyGrabMode::keyboard) {
            row.watchesKeys = row.watchesFlags = true;
        } else {
            for (const GrabChord& chord : grabbedChords_) {
                const bool modifierKey = (chord.macCode >= 54 && chord.macCode <= 62 && chord.macCode != 57);
                (modifierKey ? row.watchesFlags : row.watchesKeys) = true;
            }
        }
        keyGrabRegistry().set(this, row);
    }

    void letGo()
    {
        xcb_connection_t* c = conn_->get();
        // Also ends a chord grab turned active by its key press.
        xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
        if (held_ == KeyGrabMode::chords)
            xcb_ungrab_key(c, XCB_GRAB_ANY, conn_->root(), XCB_MOD_MASK_ANY);
        grabbedChords_.clear();
        held_ = KeyGrabMode::none;
        keyGrabRegistry().remove(this);
        // A round trip: the server has let go before anyone is told.
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
    }

    void handle(const xcb_generic_event_t* ev)
    {
        const uint8_t type = ev->response_type & 0x7f;
        if (!x11::fromServer(ev) || (type != XCB_KEY_PRESS && type != XCB_KEY_RELEASE))
            return;
        const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(ev);
        const bool press = type == XCB_KEY_PRESS;
        if (isOwnEcho(press, key->detail))
            return;
        // Under a chord grab the press that turned it active froze the keyboard until we say.
        const bool chordGrab = held_ == KeyGrabMode::chords;
        const auto grabbed = grabbedKeyOfX11(key->detail, key->state, press);
        if (!grabbed || held_ == KeyGrabMode::none) {
            release(chordGrab, press, key, kHandedBackMarker);
            return;
        }
        const GrabVerdict verdict = decide_(*grabbed);
        switch (verdict) {
        case GrabVerdict::swallow:
            if (chordGrab)
                xcb_allow_events(conn_->get(), XCB_ALLOW_ASYNC_KEYBOARD, XCB_CURRENT_TIME);
            break;
        case GrabVerdict::passLocally:
            release(chordGrab, press, key, kHandedBackMarker);
            break;
        case GrabVerdict::keepHere:
            release(chordGrab, press, key, kKeptHereMarker);
            break;
        case GrabVerdict::releaseKeyboard:
            if (chordGrab)
                xcb_allow_events(conn_->get(), XCB_ALLOW_ASYNC_KEYBOARD, XCB_CURRENT_TIME);
            // Stays let go until the next request.
            mode_ = KeyGrabMode::none;
            letGo();
            notify_({ KeyGrabNotice::Kind::released, KeyGrabMode::none, GrabRefusal::conflict, {} });
            break;
        }
    }

    // Hands an event back to this desktop: the press that activated a chord grab is replayed by
    // the server; under the keyboard grab the key is let go, typed through XTEST and taken back.
    // The ledger notes the key with `marker`, so the window it lands in can tell it was handed
    // back (the server's replay, too: the press is noted before it is let through).
    void release(bool chordGrab, bool press, const xcb_key_press_event_t* key, int64_t marker)
    {
        xcb_connection_t* c = conn_->get();
        if (chordGrab && press) {
            PostedEventLedger::shared().record(marker, LedgerKind::keyPress, key->detail);
            xcb_allow_events(c, XCB_ALLOW_REPLAY_KEYBOARD, XCB_CURRENT_TIME);
            return;
        }
        if (chordGrab) {
            xcb_allow_events(c, XCB_ALLOW_ASYNC_KEYBOARD, XCB_CURRENT_TIME);
            return;
        }
        if (held_ != KeyGrabMode::keyboard) {
            // The keyboard was let go (the escape chord, taken back refused, a stall) while this
            // event waited here: the person typed it after the grab's end, for the window that has
            // the keyboard now (a key typed just after the escape chord reaches the session). A
            // press of a key the server has down would be dropped: that key is let up first. A
            // release of a key it has up is nobody's.
            const bool down = keyIsDown(key->detail);
            if (press && down)
                typeKey(false, key->detail, kHandedBackMarker);
            if (press || down)
                typeKey(press, key->detail, marker);
            xcb_flush(c);
            return;
        }
        // Other clients wait meanwhile: their keys neither slip past the grab while it is let
        // go nor change the key's state between the look and the typing.
        xcb_grab_server(c);
        // The server drops a press of a key it has down and a release of one it has up. A key
        // still held (its release not yet in) would never reach the window: flip the key first
        // while the grab still holds it, so that event comes back here and is dropped.
        if (keyIsDown(key->detail) == press) {
            typeKey(!press, key->detail, kHandedBackMarker);
            ownEchoes_.push_back({ !press, key->detail });
        }
        xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
        typeKey(press, key->detail, marker);
        auto reply = x11::takeReply(xcb_grab_keyboard_reply(c,
            xcb_grab_keyboard(
                c, 0, conn_->root(), XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
            nullptr));
        xcb_ungrab_server(c);
        xcb_flush(c);
        if (!reply || reply->status != XCB_GRAB_STATUS_SUCCESS) {
            held_ = KeyGrabMode::none;
            keyGrabRegistry().remove(this);
            notify_({ KeyGrabNotice::Kind::refused, KeyGrabMode::keyboard,
                reply ? GrabRefusal::conflict : GrabRefusal::unusable,
                "the keyboard could not be taken back after handing a key to this desktop" });
        }
    }

    // Types a key through XTEST, noted in the ledger with `marker` (the person's own key).
    void typeKey(bool press, uint8_t xKeycode, int64_t marker)
    {
        PostedEventLedger::shared().record(
            marker, press ? LedgerKind::keyPress : LedgerKind::keyRelease, xKeycode);
        xcb_test_fake_input(conn_->get(), press ? XCB_KEY_PRESS : XCB_KEY_RELEASE, xKeycode, XCB_CURRENT_TIME,
            XCB_NONE, 0, 0, 0);
    }

    bool keyIsDown(uint8_t xKeycode)
    {
        xcb_connection_t* c = conn_->get();
        auto reply = x11::takeReply(xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr));
        return reply && (reply->keys[xKeycode / 8] & (1u << (xKeycode % 8)));
    }

    // True (and forgotten) when the event is one this grab made itself while handing a key back.
    bool isOwnEcho(bool press, uint8_t xKeycode)
    {
        const auto it = std::find(ownEchoes_.begin(), ownEchoes_.end(), OwnEcho { press, xKeycode });
        if (it == ownEchoes_.end())
            return false;
        ownEchoes_.erase(it);
        return true;
    }

    std::unique_ptr<x11::XcbConnection> conn_;
    Decide decide_;
    Notify notify_;
    Options options_;
    int wake_ = -1;
    std::atomic<bool> stop_ { false };
    std::atomic<int64_t> lastBeat_ { 0 };
    std::atomic<KeyGrabMode> held_ { KeyGrabMode::none };
    std::thread thread_;

    std::mutex mutex_;
    std::condition_variable applied_;
    KeyGrabMode wantedMode_ = KeyGrabMode::none;
    std::vector<GrabChord> wantedChords_;
    uint64_t wantedSerial_ = 0;
    uint64_t appliedSerial_ = 0;
    bool threadEnded_ = false;

    // Grab thread only.
    KeyGrabMode mode_ = KeyGrabMode::none;
    std::vector<GrabChord> chords_;
    std::vector<GrabChord> grabbedChords_;
    std::string detail_;
    bool stalled_ = false;
    struct OwnEcho {
        bool press;
        uint8_t xKeycode;
        bool operator==(const OwnEcho&) const = default;
    };
    std::vector<OwnEcho> ownEchoes_;
};

} // namespace

std::optional<GrabbedKey> grabbedKeyOfX11(uint8_t xKeycode, uint16_t state, bool press)
{
    const auto code = macCodeForXKeycode(xKeycode);
    if (!code)
        return std::nullopt;
    GrabbedKey grabbed;
    grabbed.macCode = *code;
    uint64_t flags = macFlagsOfXState(state);
    uint64_t bit = 0;
    switch (*code) {
    case 56:
    case 60:
        bit = EventFlags::shift;
        break;
    case 59:
    case 62:
        bit = EventFlags::control;
        break;
    case 58:
    case 61:
        bit = EventFlags::option;
        break;
    case 54:
    case 55:
        bit = EventFlags::command;
        break;
    default:
        break;
    }
    if (bit) {
        grabbed.type = InputEventType::flagsChanged;
        flags = press ? (flags | bit) : (flags & ~bit);
    } else {
        grabbed.type = press ? InputEventType::keyDown : InputEventType::keyUp;
    }
    grabbed.flags = flags;
    return grabbed;
}

std::unique_ptr<KeyGrab> KeyGrab::startX11(
    const std::string& display, Decide decide, Notify notify, Options options)
{
    auto conn = x11::XcbConnection::open(display);
    if (!conn)
        return nullptr;
    keepAppFocusThroughOwnGrabs();
    auto grab = std::make_unique<X11KeyGrab>(
        std::move(conn), std::move(decide), std::move(notify), std::move(options));
    if (!grab->setUp())
        return nullptr;
    return grab;
}

} // namespace kovra::platform
