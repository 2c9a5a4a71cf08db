// The newest numbered click of any viewer on any leg, and what hangs on it: asking that viewer
// to open another host directly. Also who drives this Mac now, by name.
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <string>

namespace kovra {

class ControlHost;
class Floor;

/// Process-wide through shared(); tests make their own. Thread-safe.
class ClickMemory {
public:
    /// How long after its click a viewer can still be asked to open a host directly.
    static constexpr double openDirectWindow = 2.0;
    static ClickMemory& shared();

    /// Remembers the click (`at` in uptime seconds); the leg is held weakly.
    void noteClick(const std::string& seat, int64_t number, double at, std::weak_ptr<ControlHost> leg);
    /// Sends {"t":"openDirect","host":…,"click":…} to the viewer that clicked last, on the leg the
    /// click came in on, when that click is at most 2 s old and the leg still exists.
    bool sendOpenDirect(const std::string& farHost, double now);

private:
    struct LastClick {
        std::string seat;
        int64_t number = 0;
        double at = 0;
        std::weak_ptr<ControlHost> leg;
    };
    std::mutex lock_;
    std::optional<LastClick> last_;
};

/// The display name of whoever holds the floor; none when free or the name is empty.
std::optional<std::string> drivenFromName(const Floor& floor);

} // namespace kovra
