// The X11 event poster: XTest fake input on its own connection, keys resolved through the shared
// macOS key table and the server's keyboard mapping, characters the mapping lacks typed through a
// spare keycode remapped for them.
#include "platform/event_poster.h"
#include "platform/mac_key_codes.h"
#include "platform/posted_event_ledger.h"
#include "platform/x11/x11_desktop.h"
#include "platform/x11/xcb_connection.h"

#include <algorithm>
#include <chrono>
#include <cmath>
#include <deque>
#include <mutex>
#include <thread>
#include <xcb/xtest.h>

namespace kovra::platform {

namespace {

constexpr uint8_t kShiftL = 50;
constexpr uint8_t kControlL = 37;
constexpr uint8_t kAltL = 64;
constexpr uint8_t kSuperL = 133;
// Pixel scrolling turns into wheel clicks at this many pixels per click.
constexpr int kPixelsPerWheelClick = 10;
// More wheel clicks than this for one event are not posted.
constexpr int kMaxWheelClicksPerEvent = 100;

int16_t toCoordinate(double v)
{
    if (!std::isfinite(v)) {
        return 0;
    }
    return int16_t(std::clamp(std::lround(v), -32768L, 32767L));
}

class X11EventPoster final : public EventPoster {
public:
    explicit X11EventPoster(std::string display)
        : display_(std::move(display))
    {
    }

    bool connect()
    {
        conn_ = x11::XcbConnection::open(display_);
        if (!conn_) {
            return false;
        }
        auto reply = x11::takeReply(
            xcb_test_get_version_reply(conn_->get(), xcb_test_get_version(conn_->get(), 2, 2), nullptr));
        if (!reply) {
            conn_.reset();
            return false;
        }
        loadMapping();
        return true;
    }

    bool post(const InputEvent& e, int64_t marker) override
    {
        std::lock_guard lock(mutex_);
        if (!conn_ || conn_->hasError()) {
            return false;
        }
        drainEvents();
        bool ok = true;
        switch (e.type) {
        case InputEventType::mouseMoved:
        case InputEventType::leftMouseDragged:
        case InputEventType::rightMouseDragged:
        case InputEventType::otherMouseDragged:
            moveTo(e.location, marker);
            break;
        case InputEventType::leftMouseDown:
        case InputEventType::rightMouseDown:
        case InputEventType::otherMouseDown:
            moveTo(e.location, marker);
            fake(XCB_BUTTON_PRESS, buttonOf(e.type), marker);
            break;
        case InputEventType::leftMouseUp:
        case InputEventType::rightMouseUp:
        case InputEventType::otherMouseUp:
            moveTo(e.location, marker);
            fake(XCB_BUTTON_RELEASE, buttonOf(e.type), marker);
            break;
        case InputEventType::keyDown:
        case InputEventType::keyUp:
            ok = postKey(e, marker);
            break;
        case InputEventType::flagsChanged:
            // The fn key has no X counterpart; other keys go as presses and releases.
            if (e.keyCode != 63) {
                InputEvent key = e;
                key.type
                    = (e.flags & modifierMaskOf(e.keyCode)) ? InputEventType::keyDown : InputEventType::keyUp;
                ok = postKey(key, marker);
            }
            break;
        case InputEventType::scrollWheel:
            postScroll(e, marker);
            break;
        }
        xcb_flush(conn_->get());
        return ok && !conn_->hasError();
    }

    bool trusted() override
    {
        std::lock_guard lock(mutex_);
        return conn_ && !conn_->hasError();
    }

    std::optional<DesktopPoint> pointerLocation() override
    {
        std::lock_guard lock(mutex_);
        if (!conn_) {
            return std::nullopt;
        }
        auto r = x11::takeReply(
            xcb_query_pointer_reply(conn_->get(), xcb_query_pointer(conn_->get(), conn_->root()), nullptr));
        if (!r) {
            return std::nullopt;
        }
        return DesktopPoint { double(r->root_x), double(r->root_y) };
    }

    uint32_t mainDisplay() override
    {
        std::lock_guard lock(mutex_);
        return conn_ ? x11::mainDisplayId(*conn_) : 0;
    }

    std::optional<DesktopRect> displayBounds(uint32_t display) override
    {
        std::lock_guard lock(mutex_);
        if (!conn_) {
            return std::nullopt;
        }
        const auto frame = x11::displayFrame(*conn_, display);
        if (!frame) {
            return std::nullopt;
        }
        return DesktopRect { frame->x, frame->y, frame->width, frame->height };
    }

    uint64_t heldFlags() override
    {
        std::lock_guard lock(mutex_);
        if (!conn_) {
            return 0;
        }
        auto r = x11::takeReply(
            xcb_query_pointer_reply(conn_->get(), xcb_query_pointer(conn_->get(), conn_->root()), nullptr));
        if (!r) {
            return 0;
        }
        uint64_t flags = 0;
        flags |= (r->mask & XCB_MOD_MASK_SHIFT) ? EventFlags::shift : 0;
        flags |= (r->mask & XCB_MOD_MASK_CONTROL) ? EventFlags::control : 0;
        flags |= (r->mask & XCB_MOD_MASK_1) ? EventFlags::option : 0;
        flags |= (r->mask & XCB_MOD_MASK_4) ? EventFlags::command : 0;
        return flags;
    }

    std::optional<Keystroke> keystrokeFor(char32_t c) override
    {
        std::lock_guard lock(mutex_);
        if (!conn_) {
            return std::nullopt;
        }
        drainEvents();
        const auto keysym = keysymForScalar(c);
        if (!keysym) {
            return std::nullopt;
        }
        // Unshifted level first, then shifted; the lowest macOS code wins within a level.
        for (int level = 0; level < std::min(2, perKeycode_); ++level) {
            for (const MacKeyRow& row : macKeyTable()) {
                if (keysymAt(row.xKeycode, level) == *keysym && !isSpareInUse(row.xKeycode)) {
                    return Keystroke { row.macCode, level == 1 ? EventFlags::shift : 0 };
                }
            }
        }
        return std::nullopt;
    }

    void renewKeySource() override
    {
        std::lock_guard lock(mutex_);
        auto fresh = x11::XcbConnection::open(display_);
        if (fresh) {
            conn_ = std::move(fresh);
            loadMapping();
        }
    }

    std::optional<std::pair<uint8_t, bool>> xKeyForCharacter(char32_t c) override
    {
        std::lock_guard lock(mutex_);
        if (!conn_) {
            return std::nullopt;
        }
        drainEvents();
        const size_t before = remapped_.size();
        const auto last
            = remapped_.empty() ? std::optional<uint8_t>() : std::optional(remapped_.back().first);
        auto key = keycodeForCharacter(c);
        const bool remapped = remapped_.size() != before
            || (!remapped_.empty() && (!last || remapped_.back().first != *last));
        if (remapped) {
            // The key event goes out on another connection: the server takes the new mapping
            // before this returns, so the event is never read with the old one.
            x11::takeReply(
                xcb_get_input_focus_reply(conn_->get(), xcb_get_input_focus(conn_->get()), nullptr));
        }
        return key;
    }

    std::optional<uint8_t> xKeyForMacCode(int macCode) override
    {
        std::lock_guard lock(mutex_);
        if (!conn_) {
            return std::nullopt;
        }
        drainEvents();
        return keycodeForMacCode(macCode);
    }

    int restoreSpareKeys() override
    {
        std::lock_guard lock(mutex_);
        if (!conn_ || perKeycode_ == 0) {
            return 0;
        }
        const std::vector<xcb_keysym_t> empty(size_t(perKeycode_), 0);
        int restored = 0;
        for (const auto& [keycode, keysym] : remapped_) {
            xcb_change_keyboard_mapping(conn_->get(), 1, keycode, uint8_t(perKeycode_), empty.data());
            for (int l = 0; l < perKeycode_; ++l) {
                keysyms_[size_t(keycode - minKeycode_) * size_t(perKeycode_) + size_t(l)] = 0;
            }
            ++restored;
        }
        remapped_.clear();
        // Waits until the server has taken the change, so the next chunk starts from the layout.
        x11::takeReply(xcb_get_input_focus_reply(conn_->get(), xcb_get_input_focus(conn_->get()), nullptr));
        return restored;
    }

    FrontApplication frontmostApplication() override
    {
        std::lock_guard lock(mutex_);
        FrontApplication front;
        if (!conn_) {
            return front;
        }
        const auto active
            = conn_->cardinals(conn_->root(), conn_->atom("_NET_ACTIVE_WINDOW"), XCB_ATOM_WINDOW);
        if (!active || active->empty() || active->front() == 0) {
            return front;
        }
        const auto window = x11::describeWindow(*conn_, active->front());
        if (!window) {
            return front;
        }
        front.processId = window->processId > 0 ? window->processId : -1;
        if (window->info.owningApplication) {
            front.bundleIdentifier = window->info.owningApplication->bundleIdentifier;
            front.name = window->info.owningApplication->applicationName;
        }
        return front;
    }

    std::optional<Workspaces> workspaces() override
    {
        std::lock_guard lock(mutex_);
        return workspacesLocked();
    }

    bool showWorkspace(int index) override
    {
        std::lock_guard lock(mutex_);
        const auto offered = workspacesLocked();
        if (!offered || index < 0 || index >= offered->count) {
            return false;
        }
        xcb_client_message_event_t event {};
        event.response_type = XCB_CLIENT_MESSAGE;
        event.format = 32;
        event.window = conn_->root();
        event.type = conn_->atom("_NET_CURRENT_DESKTOP");
        event.data.data32[0] = uint32_t(index);
        event.data.data32[1] = XCB_CURRENT_TIME;
        xcb_send_event(conn_->get(), 0, conn_->root(),
            XCB_EVENT_MASK_SUBSTRUCTURE_REDIRECT | XCB_EVENT_MASK_SUBSTRUCTURE_NOTIFY,
            reinterpret_cast<const char*>(&event));
        xcb_flush(conn_->get());
        // The manager answers by setting the property: wait for that (briefly), so the next swipe
        // steps from the workspace this one reached.
        for (int i = 0; i < 50; ++i) {
            const auto now = workspacesLocked();
            if (now && now->current == index) {
                return true;
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::vector<DesktopWindow> windowsAt(DesktopPoint p) override
    {
        std::lock_guard lock(mutex_);
        std::vector<DesktopWindow> out;
        if (!conn_) {
            return out;
        }
        for (const auto& w : x11::listTopLevelWindows(*conn_, false)) {
            const auto& f = w.info.frame;
            if (w.isDesktop || p.x < f.x || p.y < f.y || p.x >= f.x + f.width || p.y >= f.y + f.height) {
                continue;
            }
            DesktopWindow d;
            if (w.info.owningApplication) {
                d.owner = w.info.owningApplication->applicationName;
                if (!w.info.owningApplication->bundleIdentifier.empty()) {
                    d.bundle = w.info.owningApplication->bundleIdentifier;
                }
            }
            d.layer = int(w.info.windowLayer);
            d.bounds = { f.x, f.y, f.width, f.height };
            d.number = int(w.info.windowId);
            out.push_back(std::move(d));
        }
        return out;
    }

private:
    // Workspaces as a running EWMH manager reports them: its check window still names itself
    // (a manager that quit leaves stale root properties) and it lists the current-desktop request.
    std::optional<Workspaces> workspacesLocked()
    {
        if (!conn_) {
            return std::nullopt;
        }
        auto& c = *conn_;
        const auto check = c.cardinals(c.root(), c.atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW);
        if (!check || check->empty() || check->front() == 0) {
            return std::nullopt;
        }
        const auto self = c.cardinals(check->front(), c.atom("_NET_SUPPORTING_WM_CHECK"), XCB_ATOM_WINDOW);
        if (!self || self->empty() || self->front() != check->front()) {
            return std::nullopt;
        }
        const auto supported = c.cardinals(c.root(), c.atom("_NET_SUPPORTED"), XCB_ATOM_ATOM);
        const xcb_atom_t currentAtom = c.atom("_NET_CURRENT_DESKTOP");
        if (!supported || std::find(supported->begin(), supported->end(), currentAtom) == supported->end()) {
            return std::nullopt;
        }
        const auto count = c.cardinals(c.root(), c.atom("_NET_NUMBER_OF_DESKTOPS"), XCB_ATOM_CARDINAL);
        const auto current = c.cardinals(c.root(), currentAtom, XCB_ATOM_CARDINAL);
        if (!count || count->empty() || count->front() == 0 || count->front() > 1024 || !current
            || current->empty()) {
            return std::nullopt;
        }
        return Workspaces { int(std::min(current->front(), count->front() - 1)), int(count->front()) };
    }

    static uint8_t buttonOf(InputEventType t)
    {
        switch (t) {
        case InputEventType::rightMouseDown:
        case InputEventType::rightMouseUp:
            return 3;
        case InputEventType::otherMouseDown:
        case InputEventType::otherMouseUp:
            return 2;
        default:
            return 1;
        }
    }

    static uint64_t modifierMaskOf(int macCode)
    {
        switch (macCode) {
        case 56:
        case 60:
            return EventFlags::shift;
        case 59:
        case 62:
            return EventFlags::control;
        case 58:
        case 61:
            return EventFlags::option;
        case 54:
        case 55:
            return EventFlags::command;
        default:
            return 0;
        }
    }

    void fake(uint8_t type, uint8_t detail, int64_t marker, int16_t x = 0, int16_t y = 0)
    {
        LedgerKind kind = LedgerKind::motion;
        switch (type) {
        case XCB_KEY_PRESS:
            kind = LedgerKind::keyPress;
            break;
        case XCB_KEY_RELEASE:
            kind = LedgerKind::keyRelease;
            break;
        case XCB_BUTTON_PRESS:
            kind = LedgerKind::buttonPress;
            break;
        case XCB_BUTTON_RELEASE:
            kind = LedgerKind::buttonRelease;
            break;
        default:
            break;
        }
        // Recorded before sending: the tap may see the event before this call returns.
        PostedEventLedger::shared().record(marker, kind, type == XCB_MOTION_NOTIFY ? 0 : detail);
        xcb_test_fake_input(conn_->get(), type, detail, XCB_CURRENT_TIME,
            type == XCB_MOTION_NOTIFY ? conn_->root() : XCB_NONE, x, y, 0);
    }

    void moveTo(DesktopPoint p, int64_t marker)
    {
        const int16_t x = toCoordinate(p.x);
        const int16_t y = toCoordinate(p.y);
        // A move to where the pointer already is makes no event, so it is not posted (nor booked).
        auto r = x11::takeReply(
            xcb_query_pointer_reply(conn_->get(), xcb_query_pointer(conn_->get(), conn_->root()), nullptr));
        if (r && r->same_screen && r->root_x == x && r->root_y == y) {
            return;
        }
        fake(XCB_MOTION_NOTIFY, 0, marker, x, y);
    }

    bool postKey(const InputEvent& e, int64_t marker)
    {
        const bool down = e.type == InputEventType::keyDown;
        std::optional<uint8_t> keycode;
        bool needsShift = false;
        if (!e.characters.empty()) {
            // One character per event; the rest of a string would need its own events.
            const auto resolved = keycodeForCharacter(e.characters.front());
            if (!resolved) {
                return false;
            }
            keycode = resolved->first;
            needsShift = resolved->second;
        } else {
            keycode = keycodeForMacCode(e.keyCode);
            if (!keycode) {
                return false;
            }
        }
        // The event's modifiers are made true on the server around the press.
        std::vector<uint8_t> extra;
        if (down) {
            const uint64_t want = e.flags | (needsShift ? EventFlags::shift : 0);
            const std::pair<uint64_t, uint8_t> mods[]
                = { { EventFlags::shift, kShiftL }, { EventFlags::control, kControlL },
                      { EventFlags::option, kAltL }, { EventFlags::command, kSuperL } };
            for (const auto& [mask, code] : mods) {
                if ((want & mask) && !modifierDown(mask) && code != *keycode) {
                    extra.push_back(code);
                }
            }
        }
        for (uint8_t code : extra) {
            fake(XCB_KEY_PRESS, code, marker);
        }
        fake(down ? XCB_KEY_PRESS : XCB_KEY_RELEASE, *keycode, marker);
        for (auto it = extra.rbegin(); it != extra.rend(); ++it) {
            fake(XCB_KEY_RELEASE, *it, marker);
        }
        if (const uint64_t mask = modifierMaskOfKeycode(*keycode)) {
            if (down) {
                ownModifiers_ |= mask;
            } else {
                ownModifiers_ &= ~mask;
            }
        }
        return true;
    }

    bool modifierDown(uint64_t mask) const { return (ownModifiers_ & mask) != 0; }

    static uint64_t modifierMaskOfKeycode(uint8_t keycode)
    {
        switch (keycode) {
        case kShiftL:
        case 62:
            return EventFlags::shift;
        case kControlL:
        case 105:
            return EventFlags::control;
        case kAltL:
        case 108:
            return EventFlags::option;
        case kSuperL:
        case 134:
            return EventFlags::command;
        default:
            return 0;
        }
    }

    void postScroll(const InputEvent& e, int64_t marker)
    {
        int64_t clicksY = e.wheelY;
        int64_t clicksX = e.wheelX;
        if (e.pixelUnits) {
            pixelAccumY_ += e.wheelY;
            pixelAccumX_ += e.wheelX;
            clicksY = pixelAccumY_ / kPixelsPerWheelClick;
            clicksX = pixelAccumX_ / kPixelsPerWheelClick;
            pixelAccumY_ -= clicksY * kPixelsPerWheelClick;
            pixelAccumX_ -= clicksX * kPixelsPerWheelClick;
            if (e.scrollPhase == 4 || e.momentumPhase == 3) {
                pixelAccumY_ = pixelAccumX_ = 0; // a gesture's end leaves nothing for the next one
            }
        }
        const auto wheel = [&](int64_t clicks, uint8_t positive, uint8_t negative) {
            const uint8_t button = clicks > 0 ? positive : negative;
            const int64_t n = std::min<int64_t>(std::llabs(clicks), kMaxWheelClicksPerEvent);
            for (int64_t i = 0; i < n; ++i) {
                fake(XCB_BUTTON_PRESS, button, marker);
                fake(XCB_BUTTON_RELEASE, button, marker);
            }
        };
        wheel(clicksY, 4, 5);
        wheel(clicksX, 6, 7);
    }

    // Keyboard mapping

    void loadMapping()
    {
        const xcb_setup_t* setup = xcb_get_setup(conn_->get());
        minKeycode_ = setup->min_keycode;
        maxKeycode_ = setup->max_keycode;
        const int count = maxKeycode_ - minKeycode_ + 1;
        auto r = x11::takeReply(xcb_get_keyboard_mapping_reply(
            conn_->get(), xcb_get_keyboard_mapping(conn_->get(), minKeycode_, uint8_t(count)), nullptr));
        keysyms_.clear();
        perKeycode_ = 0;
        if (!r) {
            return;
        }
        perKeycode_ = r->keysyms_per_keycode;
        const xcb_keysym_t* syms = xcb_get_keyboard_mapping_keysyms(r.get());
        keysyms_.assign(syms, syms + xcb_get_keyboard_mapping_keysyms_length(r.get()));
        // Spare keycodes: no keysym at all (and not ones we remapped before a reload).
        spare_.clear();
        for (int kc = maxKeycode_; kc >= minKeycode_; --kc) {
            bool empty = true;
            for (int l = 0; l < perKeycode_; ++l) {
                empty = empty && keysymAt(uint8_t(kc), l) == 0;
            }
            if (empty || isSpareInUse(uint8_t(kc))) {
                spare_.push_back(uint8_t(kc));
            }
        }
        std::erase_if(remapped_, [&](const auto& entry) {
            return std::find(spare_.begin(), spare_.end(), entry.first) == spare_.end()
                || keysymAt(entry.first, 0) != entry.second;
        });
    }

    uint32_t keysymAt(uint8_t keycode, int level) const
    {
        if (keycode < minKeycode_ || keycode > maxKeycode_ || level >= perKeycode_) {
            return 0;
        }
        const size_t i = size_t(keycode - minKeycode_) * size_t(perKeycode_) + size_t(level);
        return i < keysyms_.size() ? keysyms_[i] : 0;
    }

    bool isSpareInUse(uint8_t keycode) const
    {
        return std::any_of(
            remapped_.begin(), remapped_.end(), [&](const auto& e) { return e.first == keycode; });
    }

    void drainEvents()
    {
        bool reload = false;
        while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_->get())) {
            if ((ev->response_type & 0x7f) == XCB_MAPPING_NOTIFY) {
                reload = true;
            }
            std::free(ev);
        }
        if (reload) {
            loadMapping();
        }
    }

    std::optional<uint8_t> keycodeForMacCode(int macCode)
    {
        const auto row = macKeyRow(macCode);
        if (!row) {
            return std::nullopt;
        }
        // The key's position first (macOS codes name positions), else wherever its keysym sits.
        if (keysymAt(row->xKeycode, 0) != 0 && !isSpareInUse(row->xKeycode)) {
            return row->xKeycode;
        }
        for (int kc = minKeycode_; kc <= maxKeycode_; ++kc) {
            if (keysymAt(uint8_t(kc), 0) == row->keysym && !isSpareInUse(uint8_t(kc))) {
                return uint8_t(kc);
            }
        }
        return std::nullopt;
    }

    // (keycode, needs Shift) for a character: its place in the mapping, else a spare keycode
    // remapped to it (least recently used spare first).
    std::optional<std::pair<uint8_t, bool>> keycodeForCharacter(char32_t c)
    {
        const auto keysym = keysymForScalar(c);
        if (!keysym) {
            return std::nullopt;
        }
        for (auto it = remapped_.begin(); it != remapped_.end(); ++it) {
            if (it->second == *keysym) {
                const auto entry = *it;
                remapped_.erase(it);
                remapped_.push_back(entry);
                return std::make_pair(entry.first, false);
            }
        }
        for (int level = 0; level < std::min(2, perKeycode_); ++level) {
            for (int kc = minKeycode_; kc <= maxKeycode_; ++kc) {
                if (keysymAt(uint8_t(kc), level) == *keysym) {
                    return std::make_pair(uint8_t(kc), level == 1);
                }
            }
        }
        if (spare_.empty() || perKeycode_ == 0) {
            return std::nullopt;
        }
        uint8_t keycode = 0;
        if (remapped_.size() < spare_.size()) {
            for (uint8_t kc : spare_) {
                if (!isSpareInUse(kc)) {
                    keycode = kc;
                    break;
                }
            }
        } else {
            keycode = remapped_.front().first;
            remapped_.pop_front();
        }
        std::vector<xcb_keysym_t> syms(size_t(perKeycode_), 0);
        syms[0] = *keysym;
        if (perKeycode_ > 1) {
            syms[1] = *keysym;
        }
        xcb_change_keyboard_mapping(conn_->get(), 1, keycode, uint8_t(perKeycode_), syms.data());
        for (int l = 0; l < perKeycode_; ++l) {
            keysyms_[size_t(keycode - minKeycode_) * size_t(perKeycode_) + size_t(l)] = syms[size_t(l)];
        }
        remapped_.emplace_back(keycode, *keysym);
        return std::make_pair(keycode, false);
    }

    std::mutex mutex_;
    std::string display_;
    std::unique_ptr<x11::XcbConnection> conn_;
    int minKeycode_ = 8;
    int maxKeycode_ = 255;
    int perKeycode_ = 0;
    std::vector<xcb_keysym_t> keysyms_;
    std::vector<uint8_t> spare_;
    std::deque<std::pair<uint8_t, uint32_t>> remapped_; // spare keycode → keysym, oldest first
    uint64_t ownModifiers_ = 0;
    int64_t pixelAccumY_ = 0;
    int64_t pixelAccumX_ = 0;
};

} // namespace

std::shared_ptr<EventPoster> EventPoster::openX11(const std::string& display)
{
    auto poster = std::make_shared<X11EventPoster>(display);
    if (!poster->connect()) {
        return nullptr;
    }
    return poster;
}

} // namespace kovra::platform
