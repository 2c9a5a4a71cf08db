// Tells a responder's listener whether any of its commands or streams is open. The first start and
// the last end may be seen on different threads at once, so each report is decided afresh and made
// one at a time: the last one told is always true.
#pragma once

#include <functional>
#include <mutex>

namespace kovra {

class ActiveReport {
public:
    /// Asks `isActive` (which may take the responder's own lock: this one is taken first, never
    /// the other way) and tells `listener` when the answer differs from the one told last.
    void update(const std::function<bool()>& isActive, const std::function<void(bool active)>& listener);

private:
    std::mutex lock_;
    bool told_ = false; // under lock_
};

} // namespace kovra
