// The process-wide audio seat: this machine, as a host, sending its sound to the viewer, and, as a
// viewer, sending its microphone to the host it drives exclude each other. A feature takes the
// seat before it starts and gives it back when it stops; the seat only arbitrates.
#pragma once

#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <vector>

namespace kovra {

enum class KovraAudioClaim { systemAudioToViewer, microphoneToHost };

/// "systemAudioToViewer" / "microphoneToHost".
std::string rawValue(KovraAudioClaim claim);

class KovraAudioSeatRefusal : public std::runtime_error {
public:
    explicit KovraAudioSeatRefusal(KovraAudioClaim heldBy);
    KovraAudioClaim heldBy;
    /// "Not available right now because … Turn that off first.", naming the holder's feature.
    std::string reason() const;
};

/// One holder at a time. Thread-safe; observers are called outside the seat's lock, in the thread
/// that made the change.
class KovraAudioSeat {
public:
    using Observer = std::function<void(std::optional<KovraAudioClaim>)>;
    static KovraAudioSeat& shared();
    /// Takes the seat when free or already held by `claim`; else throws KovraAudioSeatRefusal.
    void acquire(KovraAudioClaim claim);
    /// Frees the seat when `claim` holds it.
    void release(KovraAudioClaim claim);
    /// What acquire would throw now; changes nothing.
    std::optional<KovraAudioSeatRefusal> refusalFor(KovraAudioClaim claim) const;
    std::optional<KovraAudioClaim> currentHolder() const;
    /// The same as currentHolder(), for older callers.
    std::optional<KovraAudioClaim> holder() const { return currentHolder(); }
    /// Adds an observer (never removed) and calls it at once with the current holder; after that it
    /// hears of every change of holder.
    void observe(Observer observer);

private:
    void tell(const std::vector<Observer>& observers, std::optional<KovraAudioClaim> holder);

    mutable std::mutex lock_;
    std::optional<KovraAudioClaim> holder_;
    std::vector<Observer> observers_;
};

} // namespace kovra
