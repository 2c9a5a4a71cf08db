#pragma once
// The windows the host's screen capture leaves out (the host lock's cover windows): one
// process-wide set under its own lock. A change of the set is told to every observer on the main
// loop, later; setting the same set again tells nobody.

#include <cstdint>
#include <functional>
#include <memory>
#include <set>

namespace kovra {

class CaptureExclusions {
public:
    static std::set<uint32_t> windowIDs();
    static void set(std::set<uint32_t> ids);
    /// Observation of changes; it ends when the returned token is dropped.
    using Token = std::shared_ptr<void>;
    [[nodiscard]] static Token observe(std::function<void()> onChange);
};

} // namespace kovra
