#include "engine/control/audio_seat.h"

namespace kovra {

std::string rawValue(KovraAudioClaim claim)
{
    return claim == KovraAudioClaim::systemAudioToViewer ? "systemAudioToViewer" : "microphoneToHost";
}

KovraAudioSeatRefusal::KovraAudioSeatRefusal(KovraAudioClaim heldBy)
    : std::runtime_error("audio seat held by " + rawValue(heldBy))
    , heldBy(heldBy)
{
}

std::string KovraAudioSeatRefusal::reason() const
{
    return std::string("Not available right now because ")
        + (heldBy == KovraAudioClaim::microphoneToHost
                ? "this computer is sending its microphone to the computer it is driving"
                : "this computer is sending its sound to the device viewing it")
        + ". Turn that off first.";
}

KovraAudioSeat& KovraAudioSeat::shared()
{
    static KovraAudioSeat seat;
    return seat;
}

void KovraAudioSeat::acquire(KovraAudioClaim claim)
{
    std::vector<Observer> observers;
    {
        std::lock_guard guard(lock_);
        if (holder_ && *holder_ != claim)
            throw KovraAudioSeatRefusal(*holder_);
        if (holder_ == claim)
            return;
        holder_ = claim;
        observers = observers_;
    }
    tell(observers, claim);
}

void KovraAudioSeat::release(KovraAudioClaim claim)
{
    std::vector<Observer> observers;
    {
        std::lock_guard guard(lock_);
        if (holder_ != claim)
            return;
        holder_.reset();
        observers = observers_;
    }
    tell(observers, std::nullopt);
}

std::optional<KovraAudioSeatRefusal> KovraAudioSeat::refusalFor(KovraAudioClaim claim) const
{
    std::lock_guard guard(lock_);
    if (holder_ && *holder_ != claim)
        return KovraAudioSeatRefusal(*holder_);
    return std::nullopt;
}

std::optional<KovraAudioClaim> KovraAudioSeat::currentHolder() const
{
    std::lock_guard guard(lock_);
    return holder_;
}

void KovraAudioSeat::observe(Observer observer)
{
    std::optional<KovraAudioClaim> holder;
    {
        std::lock_guard guard(lock_);
        observers_.push_back(observer);
        holder = holder_;
    }
    observer(holder);
}

void KovraAudioSeat::tell(const std::vector<Observer>& observers, std::optional<KovraAudioClaim> holder)
{
    // Outside the lock: an observer may read the seat or take it for its own feature.
    for (const auto& observer : observers)
        observer(holder);
}

} // namespace kovra
