#pragma once
// The windows the host's screen capture leaves out (the host lock's covers, the curtain, the
// screen-control consent panel and bar): a set per owner, process-wide under one lock; the
// capture leaves out their union. A change of the union is told to every observer on the main
// loop, later; a set that changes nothing tells nobody. Each observer is handed a token it holds
// until its capture leaves the new union out; once every observer has let go, the setter's
// `inForce` runs on the main loop, so a window set before it is mapped can wait to be mapped
// until no picture can show it. The screen-control panels are hidden
// outright as well: their set goes at once to platform::HiddenWindows, which every capture stream
// reads as it makes each picture, so a panel set before it is shown is in no picture at all.

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <set>

namespace kovra {

class CaptureExclusions {
public:
    enum class Owner { lockCovers, curtain, screenControl };
    /// The union of every owner's set.
    static std::set<uint32_t> windowIDs();
    /// Replaces the owner's own set; the other owners' sets stay. `inForce` (main loop) follows
    /// once every observer has taken the new union, at once when the union did not change.
    static void set(Owner owner, std::set<uint32_t> ids, std::function<void()> inForce = {});
    /// Observation of changes; it ends when the returned token is dropped. The observer holds
    /// `taken` until its capture leaves the union out (dropping it at once says nothing to do).
    using Token = std::shared_ptr<void>;
    [[nodiscard]] static Token observe(std::function<void(std::shared_ptr<void> taken)> onChange);
};

} // namespace kovra
