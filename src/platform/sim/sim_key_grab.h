// A simulated key grab: no display; a scripted list of key events is played on the grab's own
// thread through the same decision, heartbeat and release rules as the X11 grab. Requests are
// granted unless told to refuse.
#pragma once

#include "platform/event_tap.h"

#include <condition_variable>
#include <deque>
#include <mutex>
#include <optional>
#include <thread>
#include <utility>

namespace kovra::platform {

class SimKeyGrab final : public KeyGrab {
public:
    SimKeyGrab(Decide decide, Notify notify);
    SimKeyGrab(Decide decide, Notify notify, Options options);
    ~SimKeyGrab() override;

    void request(KeyGrabMode mode, std::vector<GrabChord> chords) override;
    void heartbeat() override;
    void releaseNow() override;
    KeyGrabMode heldMode() const override;

    /// Later requests are refused for `refusal` (nullopt: granted again).
    void refuseRequests(std::optional<GrabRefusal> refusal);
    /// The desktop takes the keyboard from the mode held (as a binding of its own does when a key
    /// handed back to it activates): the mode drops and the grab's thread reports a refusal.
    void loseKeyboard(GrabRefusal refusal);
    /// Queues events for the grab's thread. Under the chord mode only the requested chords (and
    /// the keys up to their release) reach the decision; with no mode held an event passes.
    void play(std::vector<GrabbedKey> script);
    /// Waits until every queued event was handled; false when `limit` ran out first.
    bool waitPlayed(std::chrono::milliseconds limit);
    /// Each handled event with what became of it (passLocally also for those no mode took).
    std::vector<std::pair<GrabbedKey, GrabVerdict>> outcomes() const;
    std::vector<GrabChord> chords() const;

private:
    void run();
    void applyLocked(std::unique_lock<std::mutex>& lock);
    void notifyUnlocked(std::unique_lock<std::mutex>& lock, const KeyGrabNotice& notice);

    Decide decide_;
    Notify notify_;
    Options options_;
    mutable std::mutex mutex_;
    std::condition_variable changed_;
    bool stop_ = false;
    bool dirty_ = false;
    bool stalled_ = false;
    KeyGrabMode wanted_ = KeyGrabMode::none;
    KeyGrabMode held_ = KeyGrabMode::none;
    std::vector<GrabChord> chords_;
    std::optional<GrabRefusal> refusal_;
    std::optional<GrabRefusal> lost_;
    std::chrono::steady_clock::time_point lastBeat_;
    std::deque<GrabbedKey> queue_;
    bool busy_ = false;
    std::optional<uint16_t> chordKeyDown_;
    std::vector<std::pair<GrabbedKey, GrabVerdict>> outcomes_;
    std::thread thread_;
};

} // namespace kovra::platform
