#pragma once
// The windows the host's screen capture leaves out (the host lock's covers, the curtain, the
// screen-control consent panel and bar): a set per owner, process-wide under one lock; the
// capture leaves out their union. A change of the union is told to every observer on the main
// loop, later; a set that changes nothing tells nobody. The screen-control panels are hidden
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
    /// Replaces the owner's own set; the other owners' sets stay.
    static void set(Owner owner, std::set<uint32_t> ids);
    /// Observation of changes; it ends when the returned token is dropped.
    using Token = std::shared_ptr<void>;
    [[nodiscard]] static Token observe(std::function<void()> onChange);
};

} // namespace kovra
