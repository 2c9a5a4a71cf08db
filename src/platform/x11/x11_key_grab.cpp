// The X11 key grab: XGrabKeyboard for every key, XGrabKey (synchronous, on the root window) for
// chords, on a connection and thread of its own. The thread also watches the main loop's
// heartbeat and lets the keyboard go when it stops: an X server never times a grab out.
//
// Under the keyboard grab the person's own keyboards (the physical slaves of the core keyboard)
// are held too, each with an XInput 2 device grab: a grabbed slave floats for the grab's life, so
// its keys come only here, as device events, and never through the core keyboard. A key handed
// back is typed through XTEST, whose slave is never held, with the core grab let go for that one
// request inside a server grab: the server grab holds other programs' fake input back, and the
// person's keys meanwhile still come here, so nothing slips past the tap. Letting the core
// keyboard go for the typing stays: a key XTEST types under our core grab would come back here.
// A held keyboard another client floats (Kovra Lock's gate) is given up, and what it typed here
// since that float is dropped: the other client holds those keys.
#include "platform/event_tap.h"
#include "platform/key_grab_registry.h"
#include "platform/mac_key_codes.h"
#include "platform/posted_event_ledger.h"
#include "platform/x11/x11_input_devices.h"
#include "platform/x11/x11_key_grab_rules.h"
#include "platform/x11/xcb_connection.h"

#include <QAbstractNativeEventFilter>
#include <QCoreApplication>
#include <QThread>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <map>
#include <mutex>
#include <poll.h>
#include <pthread.h>
#include <set>
#include <sys/eventfd.h>
#include <thread>
#include <unistd.h>
#include <xcb/xinput.h>
#include <xcb/xtest.h>

namespace kovra::platform {

namespace {

constexpr uint16_t kXShift = XCB_MOD_MASK_SHIFT;
constexpr uint16_t kXLock = XCB_MOD_MASK_LOCK;
constexpr uint16_t kXControl = XCB_MOD_MASK_CONTROL;
constexpr uint16_t kXAlt = XCB_MOD_MASK_1;
constexpr uint16_t kXNumLock = XCB_MOD_MASK_2;
constexpr uint16_t kXSuper = XCB_MOD_MASK_4;
constexpr uint16_t kXPersonModifiers = kXShift | kXControl | kXAlt | kXSuper;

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
        watchHierarchy();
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
            while (xcb_generic_event_t* ev = nextEvent()) {
                handle(ev);
                std::free(ev);
            }
            xcb_flush(c);
            if (poll(fds, 2, 200) < 0 && errno != EINTR)
                break;
        }
        letGo();
        for (xcb_generic_event_t* ev : std::exchange(pending_, {}))
            std::free(ev);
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
            if (const std::string missed = holdPersonKeyboards(); !missed.empty())
                detail_ = "keyboards held by another client: " + missed;
            readModifierKeys();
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
        if (!heldSlaves_.empty()) {
            // Let go, a held keyboard another client floated since the last look would be attached
            // again for good: every event the server sent so far is read first, and a keyboard
            // whose float is among them is given up floating.
            const uint32_t serverGrabbed = xcb_grab_server(c).sequence;
            free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
            while (xcb_generic_event_t* ev = xcb_poll_for_queued_event(c))
                pending_.push_back(ev);
            std::set<uint16_t> floated;
            for (const xcb_generic_event_t* ev : pending_)
                for (const uint16_t id : floatedIn(ev))
                    if (heldSlaves_.count(id))
                        floated.insert(id);
            giveUp(floated, serverGrabbed);
            for (const uint16_t id : std::exchange(heldSlaves_, {}))
                xcb_input_xi_ungrab_device(c, XCB_CURRENT_TIME, id);
            xcb_ungrab_server(c);
        }
        // Also ends a chord grab turned active by its key press.
        xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
        if (held_ == KeyGrabMode::chords)
            xcb_ungrab_key(c, XCB_GRAB_ANY, conn_->root(), XCB_MOD_MASK_ANY);
        grabbedChords_.clear();
        held_ = KeyGrabMode::none;
        keyGrabRegistry().remove(this);
        // A round trip: the server has let go before anyone is told.
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        publishHeld({});
    }

    // A key event: the core keyboard's (programs' fake input, or a key that came before the
    // person's keyboard was held) or a held keyboard's own device event.
    struct Key {
        bool press = false;
        uint8_t detail = 0;
        uint16_t state = 0; ///< X modifier state before the key
        uint16_t device = 0; ///< the held keyboard of a device event, 0 for the core keyboard's
    };

    std::optional<Key> keyOf(const xcb_generic_event_t* ev)
    {
        const uint8_t type = ev->response_type & 0x7f;
        if (type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE) {
            const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(ev);
            return Key { type == XCB_KEY_PRESS, key->detail, key->state };
        }
        if (type != XCB_GE_GENERIC || !xiOpcode_)
            return std::nullopt;
        const auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(ev);
        if (ge->extension != xiOpcode_)
            return std::nullopt;
        if (ge->event_type == XCB_INPUT_HIERARCHY) {
            onHierarchy(reinterpret_cast<const xcb_input_hierarchy_event_t*>(ev));
            return std::nullopt;
        }
        if (ge->event_type != XCB_INPUT_KEY_PRESS && ge->event_type != XCB_INPUT_KEY_RELEASE)
            return std::nullopt;
        const auto* key = reinterpret_cast<const xcb_input_key_press_event_t*>(ev);
        return Key { ge->event_type == XCB_INPUT_KEY_PRESS, uint8_t(key->detail),
            uint16_t(key->mods.effective), key->deviceid };
    }

    void handle(const xcb_generic_event_t* ev)
    {
        if (!x11::fromServer(ev))
            return;
        const auto key = keyOf(ev);
        if (!key || droppedWhileGivingUp(*key, ev->full_sequence))
            return;
        if (key->press)
            keysPassedOn_.insert(key->detail);
        else
            keysPassedOn_.erase(key->detail);
        const bool press = key->press;
        // Under a chord grab the press that turned it active froze the keyboard until we say.
        const bool chordGrab = held_ == KeyGrabMode::chords;
        // The modifiers of the person's keys: under the keyboard grab, those this grab has seen go
        // down. The event's own state is its device's, which for the core keyboard follows
        // whichever device sent last (XTEST typing the keys handed back, too) and lags behind.
        uint16_t state = key->state;
        if (held_ == KeyGrabMode::keyboard) {
            state = uint16_t((state & ~kXPersonModifiers) | modifiersDown());
            if (xModifierOfKey(key->detail) && press)
                modifierKeysDown_.insert(key->detail);
            else
                modifierKeysDown_.erase(key->detail);
        }
        const auto grabbed = grabbedKeyOfX11(key->detail, state, press);
        if (!grabbed || held_ == KeyGrabMode::none) {
            release(chordGrab, press, key->detail, kHandedBackMarker);
            return;
        }
        const GrabVerdict verdict = decide_(*grabbed);
        switch (verdict) {
        case GrabVerdict::swallow:
            if (chordGrab)
                xcb_allow_events(conn_->get(), XCB_ALLOW_ASYNC_KEYBOARD, XCB_CURRENT_TIME);
            break;
        case GrabVerdict::passLocally:
            release(chordGrab, press, key->detail, kHandedBackMarker);
            break;
        case GrabVerdict::keepHere:
            release(chordGrab, press, key->detail, kKeptHereMarker);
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
    // the server; under the keyboard grab the key is typed through XTEST with the core keyboard
    // let go for it (the person's keyboards stay held). The ledger notes the key with `marker`, so
    // the window it lands in can tell it was handed back (the server's replay, too: the press is
    // noted before it is let through).
    void release(bool chordGrab, bool press, uint8_t detail, int64_t marker)
    {
        xcb_connection_t* c = conn_->get();
        if (chordGrab && press) {
            PostedEventLedger::shared().record(marker, LedgerKind::keyPress, detail);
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
            const bool down = keyIsDown(detail);
            if (press && down)
                typeKey(false, detail, kHandedBackMarker);
            if (press || down)
                typeKey(press, detail, marker);
            xcb_flush(c);
            return;
        }
        // Other clients wait meanwhile: their fake keys neither slip past the grab while the core
        // keyboard is let go nor change the key's state between the look and the typing. The
        // person's keyboards are held by device grabs, which the server grab does not stop.
        xcb_grab_server(c);
        // The server keeps a key's state per device and once more for the core keyboard: a key
        // pressed before the grab held the person's keyboard is down there with its release still
        // to come. While the core grab still holds the keys, both are first brought to the state
        // before this event, and what comes back here of that is dropped.
        const bool shared = keyIsDown(detail);
        const std::vector<bool> flips
            = x11::handBackFlips(press, shared, xtestKeyIsDown(detail).value_or(shared));
        for (const bool flip : flips)
            typeKey(flip, detail, kHandedBackMarker);
        if (!flips.empty())
            dropEchoes(detail, flips);
        xcb_ungrab_keyboard(c, XCB_CURRENT_TIME);
        typeKey(press, detail, marker);
        auto reply = x11::takeReply(xcb_grab_keyboard_reply(c,
            xcb_grab_keyboard(
                c, 0, conn_->root(), XCB_CURRENT_TIME, XCB_GRAB_MODE_ASYNC, XCB_GRAB_MODE_ASYNC),
            nullptr));
        xcb_ungrab_server(c);
        xcb_flush(c);
        if (!reply || reply->status != XCB_GRAB_STATUS_SUCCESS) {
            letGo();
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

    // Whether XTEST's own keyboard has the key down; nothing when that device is not known.
    std::optional<bool> xtestKeyIsDown(uint8_t xKeycode)
    {
        if (!xtestKeyboard_)
            return std::nullopt;
        xcb_connection_t* c = conn_->get();
        auto reply = x11::takeReply(xcb_input_query_device_state_reply(
            c, xcb_input_query_device_state(c, uint8_t(*xtestKeyboard_)), nullptr));
        if (!reply)
            return std::nullopt;
        for (auto it = xcb_input_query_device_state_classes_iterator(reply.get()); it.rem;
             xcb_input_input_state_next(&it)) {
            if (it.data->class_id != XCB_INPUT_INPUT_CLASS_KEY)
                continue;
            const auto* keys = reinterpret_cast<const xcb_input_key_state_t*>(it.data);
            return (keys->keys[xKeycode / 8] & (1u << (xKeycode % 8))) != 0;
        }
        return std::nullopt;
    }

    // The devices now; notes the core keyboard and the XTEST keyboard attached to it, the device
    // this grab's typing comes from.
    std::vector<x11::GrabDevice> readDevices()
    {
        std::vector<x11::GrabDevice> out;
        xcb_connection_t* c = conn_->get();
        if (!xiOpcode_)
            return out;
        auto devices = x11::takeReply(
            xcb_input_xi_query_device_reply(c, xcb_input_xi_query_device(c, XCB_INPUT_DEVICE_ALL), nullptr));
        if (!devices)
            return out;
        for (auto it = xcb_input_xi_query_device_infos_iterator(devices.get()); it.rem;
             xcb_input_xi_device_info_next(&it)) {
            out.push_back({ it.data->deviceid, it.data->type, it.data->attachment,
                std::string(xcb_input_xi_device_info_name(it.data),
                    size_t(xcb_input_xi_device_info_name_length(it.data))) });
            // The server lists the core keyboard first.
            if (it.data->type == XCB_INPUT_DEVICE_TYPE_MASTER_KEYBOARD && !coreKeyboard_)
                coreKeyboard_ = it.data->deviceid;
        }
        xtestKeyboard_.reset();
        for (const auto& d : out)
            if (d.use == XCB_INPUT_DEVICE_TYPE_SLAVE_KEYBOARD && coreKeyboard_
                && d.attachment == *coreKeyboard_
                && x11::inputDeviceKind(d.use, d.name, false) == x11::InputDeviceKind::xtest)
                xtestKeyboard_ = d.id;
        return out;
    }

    // XInput 2 for this connection, and its hierarchy changes (keyboards plugged in).
    void watchHierarchy()
    {
        xcb_connection_t* c = conn_->get();
        const xcb_query_extension_reply_t* ext = xcb_get_extension_data(c, &xcb_input_id);
        if (!ext || !ext->present)
            return;
        auto version = x11::takeReply(
            xcb_input_xi_query_version_reply(c, xcb_input_xi_query_version(c, 2, 2), nullptr));
        if (!version || version->major_version < 2)
            return;
        xiOpcode_ = ext->major_opcode;
        readDevices();
        struct {
            xcb_input_event_mask_t head;
            uint32_t mask;
        } all { { XCB_INPUT_DEVICE_ALL, 1 }, XCB_INPUT_XI_EVENT_MASK_HIERARCHY };
        xcb_input_xi_select_events(c, conn_->root(), 1, &all.head);
    }

    // A held keyboard another client floated (the input gate: it lists held keyboards as attached)
    // is given up floating (giveUp): let go, it would be attached again. Its keys typed since the
    // float came here all the same (the device grab held it), and between the let-go and the detach
    // it types through the core keyboard, which the grab holds: those keys are the other client's,
    // never decided here (droppedWhileGivingUp). The other client is told only once the server has
    // let the keyboard go. A keyboard plugged in (or attached again) while the keyboard is held is
    // held too; until then its keys come through the core keyboard, which the grab holds.
    void onHierarchy(const xcb_input_hierarchy_event_t* event)
    {
        xcb_connection_t* c = conn_->get();
        std::set<uint16_t> floated;
        for (const uint16_t id : floatedIn(reinterpret_cast<const xcb_generic_event_t*>(event)))
            if (heldSlaves_.count(id))
                floated.insert(id);
        if (!floated.empty()) {
            giveUp(floated, xcb_grab_server(c).sequence);
            xcb_ungrab_server(c);
            free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
            publishHeld({});
        }
        if (held_ == KeyGrabMode::keyboard)
            holdPersonKeyboards();
    }

    // The slaves a hierarchy event says were floated; none for any other event.
    std::vector<uint16_t> floatedIn(const xcb_generic_event_t* ev) const
    {
        std::vector<uint16_t> out;
        const auto* ge = reinterpret_cast<const xcb_ge_generic_event_t*>(ev);
        if ((ev->response_type & 0x7f) != XCB_GE_GENERIC || !xiOpcode_ || ge->extension != xiOpcode_
            || ge->event_type != XCB_INPUT_HIERARCHY)
            return out;
        const auto* event = reinterpret_cast<const xcb_input_hierarchy_event_t*>(ev);
        for (auto it = xcb_input_hierarchy_infos_iterator(event); it.rem; xcb_input_hierarchy_info_next(&it))
            if (it.data->flags & XCB_INPUT_HIERARCHY_MASK_SLAVE_DETACHED)
                out.push_back(it.data->deviceid);
        return out;
    }

    // Gives up `floated` (held) inside the caller's server grab, request `serverGrabbed`: other
    // clients' fake keys wait meanwhile, so the core keyboard's keys in between are the person's.
    void giveUp(const std::set<uint16_t>& floated, uint32_t serverGrabbed)
    {
        if (floated.empty())
            return;
        xcb_connection_t* c = conn_->get();
        x11::GiveUp giveUp { floated, serverGrabbed, 0 };
        for (const uint16_t id : floated) {
            xcb_input_xi_ungrab_device(c, XCB_CURRENT_TIME, id);
            xcb_input_detach_slave_t change { XCB_INPUT_HIERARCHY_CHANGE_TYPE_DETACH_SLAVE, 2, id, { 0, 0 } };
            giveUp.detached = xcb_input_xi_change_hierarchy(
                c, 1, reinterpret_cast<const xcb_input_hierarchy_change_t*>(&change))
                                  .sequence;
            heldSlaves_.erase(id);
        }
        givingUp_.push_back(std::move(giveUp));
    }

    // Whether a key read here belongs to a keyboard being given up (onHierarchy). A giving up is
    // forgotten once an event the server sent after its last detach is read: events come in order.
    bool droppedWhileGivingUp(const Key& key, uint32_t sequence)
    {
        const x11::ReadKey read { key.device, sequence, key.press, keysPassedOn_.count(key.detail) > 0 };
        bool dropped = false;
        for (const x11::GiveUp& giveUp : givingUp_)
            dropped = dropped || x11::droppedWhileGivingUp(giveUp, read);
        std::erase_if(givingUp_, [&](const x11::GiveUp& g) { return int32_t(sequence - g.detached) >= 0; });
        return dropped;
    }

    // Tells the process which keyboards this grab holds (and is about to take).
    void publishHeld(const std::vector<uint16_t>& taking)
    {
        std::map<int, int> devices;
        for (const uint16_t id : heldSlaves_)
            devices[id] = coreKeyboard_.value_or(0);
        for (const uint16_t id : taking)
            devices[id] = coreKeyboard_.value_or(0);
        keyGrabRegistry().setHeldDevices(this, std::move(devices));
    }

    // Holds each of the person's keyboards not yet held; names those another client holds (their
    // keys go to that client, not through the core keyboard).
    std::string holdPersonKeyboards()
    {
        std::string missed;
        if (!xiOpcode_ || !coreKeyboard_)
            return missed;
        xcb_connection_t* c = conn_->get();
        const auto devices = readDevices();
        auto plan = x11::keyboardsToHold(devices, *coreKeyboard_, heldSlaves_);
        heldSlaves_ = std::move(plan.stillHeld);
        publishHeld(plan.toGrab);
        const uint32_t mask = XCB_INPUT_XI_EVENT_MASK_KEY_PRESS | XCB_INPUT_XI_EVENT_MASK_KEY_RELEASE;
        for (const uint16_t id : plan.toGrab) {
            auto reply = x11::takeReply(xcb_input_xi_grab_device_reply(c,
                xcb_input_xi_grab_device(c, conn_->root(), XCB_CURRENT_TIME, XCB_CURSOR_NONE, id,
                    XCB_INPUT_GRAB_MODE_22_ASYNC, XCB_INPUT_GRAB_MODE_22_ASYNC, 0, 1, &mask),
                nullptr));
            if (reply && reply->status == XCB_GRAB_STATUS_SUCCESS) {
                heldSlaves_.insert(id);
                continue;
            }
            const auto d
                = std::find_if(devices.begin(), devices.end(), [id](const auto& x) { return x.id == id; });
            missed += (missed.empty() ? "" : ", ") + std::string("\"")
                + (d != devices.end() ? d->name : std::to_string(id)) + "\"";
        }
        publishHeld({});
        return missed;
    }

    // The next event to handle: those set aside while handing a key back, then the connection's.
    xcb_generic_event_t* nextEvent()
    {
        if (!pending_.empty()) {
            xcb_generic_event_t* ev = pending_.front();
            pending_.pop_front();
            return ev;
        }
        return xcb_poll_for_event(conn_->get());
    }

    // Drops what came back here of the keys this grab just typed while holding the keyboard. The
    // server handles XTEST's input before its next request, so once a round trip is answered every
    // such event has arrived; the person's own events meanwhile are kept, in order, for handling.
    // Nothing is waited for later: a flip the server dropped leaves nothing to eat a real key.
    void dropEchoes(uint8_t xKeycode, std::vector<bool> flips)
    {
        xcb_connection_t* c = conn_->get();
        std::deque<xcb_generic_event_t*> before;
        while (xcb_generic_event_t* ev = xcb_poll_for_queued_event(c))
            before.push_back(ev);
        free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));
        while (xcb_generic_event_t* ev = xcb_poll_for_queued_event(c)) {
            const uint8_t type = ev->response_type & 0x7f;
            const bool isKey = type == XCB_KEY_PRESS || type == XCB_KEY_RELEASE;
            const auto* key = reinterpret_cast<const xcb_key_press_event_t*>(ev);
            const auto echo = std::find(flips.begin(), flips.end(), type == XCB_KEY_PRESS);
            if (isKey && key->detail == xKeycode && echo != flips.end()) {
                flips.erase(flips.begin(), echo + 1);
                std::free(ev);
                continue;
            }
            before.push_back(ev);
        }
        pending_.insert(pending_.end(), before.begin(), before.end());
    }

    // The X modifier a key carries (Shift, Control, Alt, Super), 0 for any other key.
    static uint16_t xModifierOfKey(uint8_t xKeycode)
    {
        switch (macCodeForXKeycode(xKeycode).value_or(0)) {
        case 56:
        case 60:
            return kXShift;
        case 59:
        case 62:
            return kXControl;
        case 58:
        case 61:
            return kXAlt;
        case 54:
        case 55:
            return kXSuper;
        default:
            return 0;
        }
    }

    uint16_t modifiersDown() const
    {
        uint16_t mask = 0;
        for (const uint8_t k : modifierKeysDown_)
            mask |= xModifierOfKey(k);
        return mask;
    }

    // The modifier keys down now, read when the keyboard is taken.
    void readModifierKeys()
    {
        modifierKeysDown_.clear();
        xcb_connection_t* c = conn_->get();
        auto reply = x11::takeReply(xcb_query_keymap_reply(c, xcb_query_keymap(c), nullptr));
        if (!reply)
            return;
        for (int k = 8; k < 256; ++k)
            if ((reply->keys[k / 8] & (1u << (k % 8))) && xModifierOfKey(uint8_t(k)))
                modifierKeysDown_.insert(uint8_t(k));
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
    std::deque<xcb_generic_event_t*> pending_; // events set aside while a key was handed back
    std::set<uint8_t> modifierKeysDown_; // under the keyboard grab: the person's modifier keys down
    std::optional<uint16_t> xtestKeyboard_;
    std::optional<uint16_t> coreKeyboard_;
    uint8_t xiOpcode_ = 0; // XInput 2's, once this connection speaks it
    std::set<uint16_t> heldSlaves_; // under the keyboard grab: the person's keyboards held
    std::vector<x11::GiveUp> givingUp_; // held keyboards another client floated, given up
    std::set<uint8_t> keysPassedOn_; // keys whose press was handled here and whose release is to come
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
