#include "app/lock/lock_gate.h"

#include "app/shell/kovra_lock_flag.h"
#include "engine/access/kovra_lock_bridge.h"
#include "platform/mac_key_codes.h"

#include <cstdio>
#include <utility>

namespace kovra {

namespace {

// The event type numbers the log lines use (the desktop-independent numbering of the key rules).
int typeNumber(const platform::HeldInput& in, bool modifierKey, bool dragging)
{
    using K = platform::HeldInput::Kind;
    switch (in.kind) {
    case K::keyDown:
        return modifierKey ? 12 : 10;
    case K::keyUp:
        return modifierKey ? 12 : 11;
    case K::buttonDown:
        return in.detail == 1 ? 1 : in.detail == 3 ? 3 : (in.detail >= 4 && in.detail <= 7) ? 22 : 25;
    case K::buttonUp:
        return in.detail == 1 ? 2 : in.detail == 3 ? 4 : (in.detail >= 4 && in.detail <= 7) ? 22 : 26;
    case K::motion:
        return dragging ? 6 : 5;
    case K::other:
        return 0;
    }
    return 0;
}

uint64_t flagsOf(const platform::HeldInput& in)
{
    uint64_t f = 0;
    if (in.capsLock)
        f |= LockFlags::capsLock;
    if (in.shift)
        f |= LockFlags::shift;
    if (in.control)
        f |= LockFlags::control;
    if (in.option)
        f |= LockFlags::option;
    if (in.command)
        f |= LockFlags::command;
    return f;
}

std::string hex(uint64_t v)
{
    char text[24];
    std::snprintf(text, sizeof text, "%llx", static_cast<unsigned long long>(v));
    return text;
}

} // namespace

KovraLockGate::KovraLockGate(Post post, Log log, Clock uptime, Starter starter)
    : post_(std::move(post))
    , log_(std::move(log))
    , uptime_(std::move(uptime))
    , starter_(std::move(starter))
    , alive_(std::make_shared<KovraLockGate*>(this))
{
    if (!starter_) {
        starter_ = [](platform::InputGate::Sink sink, std::string* failure) {
            return platform::InputGate::startX11(
                {}, KovraLockFlag::floatRecordFile(), std::move(sink), failure);
        };
    }
}

KovraLockGate::~KovraLockGate()
{
    *alive_ = nullptr;
    stop();
}

void KovraLockGate::post(std::function<void()> work)
{
    std::weak_ptr<KovraLockGate*> weak = alive_;
    post_([weak, work = std::move(work)] {
        auto alive = weak.lock();
        if (alive && *alive)
            work();
    });
}

bool KovraLockGate::start(std::string* failure, bool capsLock)
{
    {
        std::lock_guard guard(mutex_);
        if (gate_ && gate_->live())
            return true;
        counts_.lastLocalAt = 0;
        localModifiers_ = 0;
    }
    leftDown_ = false;
    pendingDrag_.reset();
    // A new platform gate reads its keyboards from the Caps Lock given: the cover follows a change
    // from the last one seen, and the next press is a change again. Posted before the gate's
    // thread runs, so it comes first.
    if (std::exchange(capsLock_, capsLock) != capsLock) {
        post([this, capsLock] {
            if (onCapsLock)
                onCapsLock(capsLock);
        });
    }
    auto gate = starter_([this](const platform::HeldInput& in) { held(in); }, failure);
    if (!gate)
        return false;
    std::lock_guard guard(mutex_);
    gate_ = std::move(gate);
    return true;
}

void KovraLockGate::stop()
{
    std::unique_ptr<platform::InputGate> gate;
    {
        std::lock_guard guard(mutex_);
        gate = std::move(gate_);
    }
    gate.reset(); // reattaches, removes the record and joins the thread, outside the lock
}

bool KovraLockGate::live() const
{
    std::lock_guard guard(mutex_);
    return gate_ && gate_->live();
}

std::vector<int> KovraLockGate::floated() const
{
    std::lock_guard guard(mutex_);
    return gate_ ? gate_->floated() : std::vector<int> {};
}

KovraLockGate::Counts KovraLockGate::counts() const
{
    std::lock_guard guard(mutex_);
    return counts_;
}

uint64_t KovraLockGate::localModifiers() const
{
    std::lock_guard guard(mutex_);
    return localModifiers_;
}

void KovraLockGate::sawPosted(int64_t marker, bool keyDown)
{
    const bool remote = KovraLockBridge::remoteMarkers().count(marker) > 0;
    const bool helper = isHelperMarker(marker);
    if (!remote && !helper)
        return; // another client's synthetic input: X11 lets it through, it is nobody's here
    std::lock_guard guard(mutex_);
    if (!gate_)
        return;
    counts_.passed += 1;
    if (remote)
        counts_.lastRemoteAt = uptime_();
    else if (keyDown)
        counts_.otherKeyDowns += 1;
}

void KovraLockGate::held(const platform::HeldInput& in)
{
    using K = platform::HeldInput::Kind;
    const double now = uptime_();
    const auto macCode = (in.kind == K::keyDown || in.kind == K::keyUp)
        ? platform::macCodeForXKeycode(static_cast<uint8_t>(in.detail))
        : std::nullopt;
    const bool modifierKey = macCode && platform::isModifierCode(*macCode);
    if (in.kind == K::buttonDown && in.detail == 1)
        leftDown_ = true;
    const bool dragging = in.kind == K::motion && leftDown_;
    const int type = typeNumber(in, modifierKey, dragging);
    const uint64_t flags = flagsOf(in);
    {
        std::lock_guard guard(mutex_);
        counts_.held += 1;
        counts_.lastLocalAt = now;
        if (in.kind == K::keyDown || in.kind == K::keyUp)
            localModifiers_ = flags & LockFlags::mask;
        if (type == 10)
            counts_.otherKeyDowns += 1;
    }
    if (loggedOrigins_ < 12) {
        ++loggedOrigins_;
        log_("held a local event type " + std::to_string(type) + " pid 0 state " + std::to_string(in.device)
            + " flags 0x" + hex(flags) + " gate-mods 0x" + hex(flags & LockFlags::mask));
    }
    const Pointer at { Pointer::Kind::down, in.x, in.y };
    switch (type) {
    case 1: {
        {
            std::lock_guard guard(mutex_);
            pendingDrag_.reset();
        }
        post([this, at] {
            if (onPointer)
                onPointer({ Pointer::Kind::down, at.x, at.y });
            if (onLocalActivity)
                onLocalActivity();
        });
        break;
    }
    case 3:
        post([this] {
            if (onLocalActivity)
                onLocalActivity();
        });
        break;
    case 2: {
        leftDown_ = false;
        {
            std::lock_guard guard(mutex_);
            pendingDrag_.reset();
        }
        post([this, at] {
            if (onPointer)
                onPointer({ Pointer::Kind::up, at.x, at.y });
        });
        break;
    }
    case 5:
        if (now - lastMoveNoted_ >= 1) {
            lastMoveNoted_ = now;
            post([this] {
                if (onLocalActivity)
                    onLocalActivity();
            });
        }
        break;
    case 6: {
        bool wasPending = false;
        {
            std::lock_guard guard(mutex_);
            wasPending = pendingDrag_.has_value();
            pendingDrag_ = Pointer { Pointer::Kind::dragged, in.x, in.y };
        }
        if (!wasPending) {
            post([this] {
                std::optional<Pointer> drag;
                {
                    std::lock_guard guard(mutex_);
                    drag = std::exchange(pendingDrag_, std::nullopt);
                }
                if (drag && onPointer)
                    onPointer(*drag);
            });
        }
        break;
    }
    case 10: {
        const LockKey key = LockKey::classify(macCode ? int64_t(*macCode) : -1, in.text, flags);
        post([this, key] {
            if (onKey)
                onKey(key);
            if (onLocalActivity)
                onLocalActivity();
        });
        break;
    }
    case 12:
        if (in.capsLock != capsLock_) {
            capsLock_ = in.capsLock;
            post([this, caps = in.capsLock] {
                if (onCapsLock)
                    onCapsLock(caps);
            });
        }
        break;
    default:
        break;
    }
}

} // namespace kovra
