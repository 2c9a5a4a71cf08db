// After a remote unlock the host keeps the session unlocked while viewers of this app stay, and
// locks it again once nobody has been there for the grace (10 minutes) or it locked by itself.
// A screen-sharing connection that typed the password is held open meanwhile (the system locks
// again when it ends); the PAM road has none and keeps only the tick and the grace. All hold and
// tick work runs on one thread of its own ("kovra.unlock.hold"); times are steady-clock seconds.
#pragma once

#include "engine/access/host_state_watch.h"

#include <condition_variable>
#include <deque>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>

namespace kovra {

class RFBSocket;

class UnlockHold {
public:
    static constexpr double graceSeconds = 600;
    static constexpr double tickSeconds = 5;
    static constexpr const char* remoteManagementFile
        = "/Library/Preferences/com.apple.RemoteManagement.plist";

    struct Hooks {
        std::function<HostState()> readState;
        std::function<bool()> leavesUnlocked;
        /// Locks the session; answers the words of the release line ("locked it", or why not).
        std::function<std::string()> lockNow;
        std::function<void(double seconds)> pause;
        std::function<void(const std::string&)> log;
        std::function<double()> clock; ///< steady seconds
        /// False: no thread; hold() runs inline and the owner calls tick() (tests' manual clock).
        bool ownThread = true;
    };

    static UnlockHold& shared();
    explicit UnlockHold(Hooks hooks);
    ~UnlockHold();
    UnlockHold(const UnlockHold&) = delete;
    UnlockHold& operator=(const UnlockHold&) = delete;

    /// Holds the unlocked session (with its connection, if any); returns at once.
    void hold(std::shared_ptr<RFBSocket> session);
    /// Replaces the count of viewing devices now (any thread; a tick sees the old or the new one).
    void setViewers(std::function<int()> viewers);
    /// One tick (its own thread calls it every 5 s while holding).
    void tick();
    bool holding() const;

    /// Whether the system leaves the session unlocked after screen sharing: the opposite of the
    /// Boolean "RestoreMachineState" of the property list; false in every other case.
    static bool macOSLeavesUnlocked(const std::filesystem::path& plistPath);

private:
    void post(std::function<void()> work);
    void run();
    void holdNow(std::shared_ptr<RFBSocket> session);
    void release(const std::string& reason);
    int viewers();

    Hooks hooks_;
    mutable std::mutex lock_; // queue, timer, flags and the viewers slot
    std::condition_variable wake_;
    std::deque<std::function<void()>> work_;
    std::function<int()> viewers_;
    bool holding_ = false;
    bool timerRunning_ = false;
    double nextTick_ = 0;
    bool stop_ = false;
    // Touched on the hold thread only.
    std::shared_ptr<RFBSocket> session_;
    bool heldSomething_ = false;
    double lastViewer_ = 0;
    std::thread thread_;
};

/// How long ago a person's own hands last touched this computer's keyboard or pointer (input this
/// app posted is left out): whole seconds, none without a reading.
struct HIDIdle {
    static std::optional<long long> seconds();
};

} // namespace kovra
