// Whether the system marks the current network metered: NetworkManager's "Metered" property
// (yes or guessed yes) when it runs on the system bus; a simulated answer otherwise.
#pragma once

#include <memory>
#include <string>

namespace kovra::platform {

class MeteredNetwork {
public:
    virtual ~MeteredNetwork() = default;
    /// The system's verdict now. Main thread (a short bus call).
    virtual bool metered() const = 0;
    /// "networkmanager" or "sim".
    virtual std::string backend() const = 0;
};

/// NetworkManager when it answers on the system bus, else the sim.
std::unique_ptr<MeteredNetwork> createMeteredNetwork();

/// The sim: metered only when a test says so.
class SimMeteredNetwork : public MeteredNetwork {
public:
    bool metered() const override { return meteredNow; }
    std::string backend() const override { return "sim"; }
    bool meteredNow = false;
};

} // namespace kovra::platform
