#pragma once
// The host lock's input gate: while the lock is up, input made at this computer is held (its
// devices are floated by the platform gate) and handed to the lock controller as keys, clicks and
// drags for the password field and the cover; input posted for a remote party passes and is only
// counted. The decisions run on the gate's thread; the callbacks run on the main loop.

#include "app/lock/lock_rules.h"
#include "platform/input_gate.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kovra {

class KovraLockGate {
public:
    struct Pointer {
        enum class Kind { down, dragged, up };
        Kind kind = Kind::down;
        double x = 0, y = 0;
        bool operator==(const Pointer&) const = default;
    };
    struct Counts {
        double lastRemoteAt = 0; ///< uptime; 0 = none
        double lastLocalAt = 0; ///< uptime; 0 = none since start
        int held = 0;
        int passed = 0;
        int otherKeyDowns = 0;
    };
    using Post = std::function<void(std::function<void()>)>;
    using Log = std::function<void(const std::string&)>;
    using Clock = std::function<double()>;
    using Starter = std::function<std::unique_ptr<platform::InputGate>(
        platform::InputGate::Sink, std::string* failure)>;

    /// `post` runs work on the main loop; `starter` makes the platform gate (X11 by default).
    KovraLockGate(Post post, Log log, Clock uptime, Starter starter = {});
    ~KovraLockGate();

    std::function<void(const LockKey&)> onKey;
    std::function<void()> onLocalActivity;
    std::function<void(const Pointer&)> onPointer;
    std::function<void(bool capsLock)> onCapsLock;

    /// Floats the devices and starts reading them, Caps Lock taken as `capsLock` (the session's as
    /// the gate starts); true when the gate runs. `failure` says why not.
    bool start(std::string* failure = nullptr, bool capsLock = false);
    /// Gives every device back and stops.
    void stop();
    bool live() const;
    /// The devices held now.
    std::vector<int> floated() const;

    /// An event the desktop's input clock saw with its marker (any thread): remote and companion
    /// input pass and are counted.
    void sawPosted(int64_t marker, bool keyDown);
    /// An event of a held device (the gate thread).
    void held(const platform::HeldInput& in);

    Counts counts() const;
    /// The modifiers (lock flags) last seen held on this desk's devices; cleared at start.
    uint64_t localModifiers() const;

private:
    void post(std::function<void()> work);

    Post post_;
    Log log_;
    Clock uptime_;
    Starter starter_;
    mutable std::mutex mutex_;
    std::unique_ptr<platform::InputGate> gate_;
    Counts counts_;
    std::optional<Pointer> pendingDrag_;
    uint64_t localModifiers_ = 0;
    // Gate thread only (and start, before that thread runs).
    int loggedOrigins_ = 0;
    bool leftDown_ = false;
    bool capsLock_ = false;
    double lastMoveNoted_ = 0;
    // Drops late callbacks once the gate is gone.
    std::shared_ptr<KovraLockGate*> alive_;
};

} // namespace kovra
