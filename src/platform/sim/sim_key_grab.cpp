#include "platform/sim/sim_key_grab.h"

#include "platform/key_grab_registry.h"

#include <algorithm>
#include <pthread.h>
#include <unistd.h>
#include <utility>

namespace kovra::platform {

SimKeyGrab::SimKeyGrab(Decide decide, Notify notify)
    : SimKeyGrab(std::move(decide), std::move(notify), Options {})
{
}

SimKeyGrab::SimKeyGrab(Decide decide, Notify notify, Options options)
    : decide_(std::move(decide))
    , notify_(std::move(notify))
    , options_(std::move(options))
    , lastBeat_(std::chrono::steady_clock::now())
{
    thread_ = std::thread([this] { run(); });
    pthread_setname_np(thread_.native_handle(), options_.threadName.substr(0, 15).c_str());
}

SimKeyGrab::~SimKeyGrab()
{
    {
        std::lock_guard lock(mutex_);
        stop_ = true;
    }
    changed_.notify_all();
    thread_.join();
    keyGrabRegistry().remove(this);
}

void SimKeyGrab::request(KeyGrabMode mode, std::vector<GrabChord> chords)
{
    {
        std::lock_guard lock(mutex_);
        wanted_ = mode;
        chords_ = std::move(chords);
        dirty_ = true;
    }
    changed_.notify_all();
}

void SimKeyGrab::heartbeat()
{
    {
        std::lock_guard lock(mutex_);
        lastBeat_ = std::chrono::steady_clock::now();
    }
    changed_.notify_all();
}

void SimKeyGrab::releaseNow()
{
    std::lock_guard lock(mutex_);
    wanted_ = KeyGrabMode::none;
    held_ = KeyGrabMode::none;
    chords_.clear();
    dirty_ = false;
    keyGrabRegistry().remove(this);
}

KeyGrabMode SimKeyGrab::heldMode() const
{
    std::lock_guard lock(mutex_);
    return held_;
}

void SimKeyGrab::refuseRequests(std::optional<GrabRefusal> refusal)
{
    std::lock_guard lock(mutex_);
    refusal_ = refusal;
}

void SimKeyGrab::loseKeyboard(GrabRefusal refusal)
{
    {
        std::lock_guard lock(mutex_);
        lost_ = refusal;
    }
    changed_.notify_all();
}

void SimKeyGrab::play(std::vector<GrabbedKey> script)
{
    {
        std::lock_guard lock(mutex_);
        queue_.insert(queue_.end(), script.begin(), script.end());
    }
    changed_.notify_all();
}

bool SimKeyGrab::waitPlayed(std::chrono::milliseconds limit)
{
    std::unique_lock lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return queue_.empty() && !busy_; });
}

std::vector<std::pair<GrabbedKey, GrabVerdict>> SimKeyGrab::outcomes() const
{
    std::lock_guard lock(mutex_);
    return outcomes_;
}

std::vector<GrabChord> SimKeyGrab::chords() const
{
    std::lock_guard lock(mutex_);
    return chords_;
}

void SimKeyGrab::notifyUnlocked(std::unique_lock<std::mutex>& lock, const KeyGrabNotice& notice)
{
    lock.unlock();
    notify_(notice);
    lock.lock();
}

void SimKeyGrab::applyLocked(std::unique_lock<std::mutex>& lock)
{
    dirty_ = false;
    held_ = KeyGrabMode::none;
    keyGrabRegistry().remove(this);
    if (wanted_ == KeyGrabMode::none || stalled_)
        return;
    if (refusal_) {
        notifyUnlocked(lock,
            { KeyGrabNotice::Kind::refused, wanted_, *refusal_,
                *refusal_ == GrabRefusal::conflict ? "keyboard grab held by another client" : "no display" });
        return;
    }
    held_ = wanted_;
    KeyGrabRow row { int64_t(getpid()), held_, held_ == KeyGrabMode::keyboard,
        held_ == KeyGrabMode::keyboard };
    for (const GrabChord& chord : chords_)
        (chord.macCode >= 54 && chord.macCode <= 62 && chord.macCode != 57 ? row.watchesFlags
                                                                           : row.watchesKeys)
            = true;
    keyGrabRegistry().set(this, row);
    notifyUnlocked(lock, { KeyGrabNotice::Kind::held, held_, GrabRefusal::conflict, {} });
}

void SimKeyGrab::run()
{
    std::unique_lock lock(mutex_);
    while (!stop_) {
        if (dirty_)
            applyLocked(lock);
        if (lost_) {
            const GrabRefusal refusal = *std::exchange(lost_, std::nullopt);
            if (held_ != KeyGrabMode::none) {
                const KeyGrabMode was = held_;
                held_ = KeyGrabMode::none;
                keyGrabRegistry().remove(this);
                notifyUnlocked(lock,
                    { KeyGrabNotice::Kind::refused, was, refusal,
                        "the keyboard could not be taken back after handing a key to this desktop" });
            }
            continue;
        }
        const bool late = std::chrono::steady_clock::now() - lastBeat_ > options_.stallLimit;
        if (!stalled_ && late && held_ != KeyGrabMode::none) {
            stalled_ = true;
            const KeyGrabMode was = held_;
            held_ = KeyGrabMode::none;
            keyGrabRegistry().remove(this);
            notifyUnlocked(
                lock, { KeyGrabNotice::Kind::stalled, was, GrabRefusal::conflict, "no heartbeat" });
            continue;
        }
        if (stalled_ && !late) {
            stalled_ = false;
            if (wanted_ != KeyGrabMode::none && !refusal_) {
                held_ = wanted_;
                notifyUnlocked(lock, { KeyGrabNotice::Kind::resumed, held_, GrabRefusal::conflict, {} });
            }
            continue;
        }
        if (!queue_.empty()) {
            const GrabbedKey key = queue_.front();
            queue_.pop_front();
            busy_ = true;
            bool taken = held_ == KeyGrabMode::keyboard;
            if (held_ == KeyGrabMode::chords) {
                const uint64_t mods = key.flags & 0x1E0000;
                const bool chord = key.type == InputEventType::keyDown
                    && std::any_of(chords_.begin(), chords_.end(),
                        [&](const GrabChord& c) { return c.macCode == key.macCode && c.flags == mods; });
                if (chord && !chordKeyDown_)
                    chordKeyDown_ = key.macCode;
                taken = chord || chordKeyDown_.has_value();
                if (key.type == InputEventType::keyUp && chordKeyDown_ == key.macCode)
                    chordKeyDown_.reset();
            }
            GrabVerdict verdict = GrabVerdict::passLocally;
            if (taken) {
                lock.unlock();
                verdict = decide_(key);
                lock.lock();
                if (verdict == GrabVerdict::releaseKeyboard) {
                    held_ = KeyGrabMode::none; // until the next request
                    keyGrabRegistry().remove(this);
                    notifyUnlocked(lock,
                        { KeyGrabNotice::Kind::released, KeyGrabMode::none, GrabRefusal::conflict, {} });
                }
            }
            outcomes_.emplace_back(key, verdict);
            busy_ = false;
            changed_.notify_all();
            continue;
        }
        changed_.wait_for(lock, std::chrono::milliseconds(50));
    }
}

} // namespace kovra::platform
