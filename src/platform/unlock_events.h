// The screen being unlocked in this login session (systemd-logind's Unlock signal of the session).
#pragma once

#include <functional>
#include <memory>

namespace kovra::platform {

class UnlockEvents {
public:
    using Handler = std::function<void()>;
    virtual ~UnlockEvents() = default;
    /// The handler runs on the thread that called start().
    virtual void start(Handler handler) = 0;
    virtual void cancel() = 0;
};

/// logind's signal for this process's session when the system bus has logind; otherwise a source
/// that reports nothing.
std::unique_ptr<UnlockEvents> createUnlockEvents();

} // namespace kovra::platform
