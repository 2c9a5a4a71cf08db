#pragma once
// Applying a held update once the host has stayed idle after its last viewer left.
//
// `UpdateWhenIdle::arm` (the host controller's hook when its viewers fall to none) schedules one
// check 120 s later, replacing any earlier one; the check installs the held build when nothing
// went live meanwhile (`applyHeldUpdateWhenIdle`), otherwise leaves it held.

#include <chrono>
#include <functional>
#include <optional>
#include <string>

namespace kovra {

/// Whether the armed check installs the held build: only with no session of this computer's own
/// viewer open, no host room holding the update and the host lock off.
bool applyHeldUpdateWhenIdle(bool sessionOpen, bool roomHoldsUpdate, bool lockOn);

class UpdateWhenIdle {
public:
    static constexpr int kWaitSeconds = 120;

    struct Facts {
        std::function<std::optional<std::string>()> heldVersion; ///< none: no verified build held
        std::function<bool()> sessionOpen;
        std::function<bool()> roomHoldsUpdate;
        std::function<bool()> lockOn;
        std::function<void()> installPendingNow;
        std::function<void(std::chrono::milliseconds, std::function<void()>)> later;
        std::function<void(const std::string&)> log;
    };

    /// The app's, on the updater and the host controller of this process.
    static UpdateWhenIdle& shared();
    explicit UpdateWhenIdle(Facts facts);

    /// Nothing without a held build; otherwise (re)arms the check and says so.
    void arm(const std::string& reason);

private:
    void fire(unsigned generation, const std::string& reason);

    Facts f_;
    unsigned generation_ = 0;
};

} // namespace kovra
