// The host engine's owner of one cable picture for one viewer: measures the display, makes a
// fresh session secret, starts a CableHost on the host's cable address and serves it on the
// thread "cable.serve"; answers which of this machine's addresses are cable addresses.
#pragma once

#include "cable/cable_host.h"
#include "platform/displays.h"

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kovra::cable {

class CableDisplayServer : public std::enable_shared_from_this<CableDisplayServer> {
public:
    struct Offer {
        int port = 0;
        std::string keyHex;
        int width = 0, height = 0, hz = 0;
        bool operator==(const Offer&) const = default;
    };
    struct Shape {
        int w = 0, h = 0, hz = 0;
        bool operator==(const Shape&) const = default;
    };
    /// What a start needs of the system.
    struct Facilities {
        std::shared_ptr<platform::ScreenCapture> capture;
        std::shared_ptr<platform::Displays> displays;
        std::shared_ptr<platform::Power> power;
    };
    using Log = std::function<void(const std::string&)>;

    /// A started server, or none (with the log line why).
    static std::shared_ptr<CableDisplayServer> start(const std::string& viewer, uint32_t displayID,
        const std::string& bind, bool showsCursor, const Facilities& facilities, Log log,
        std::function<void(const std::shared_ptr<CableDisplayServer>&, bool)> onLive,
        std::function<void(const std::shared_ptr<CableDisplayServer>&, const std::string&)> onCaptureStopped);
    ~CableDisplayServer();

    /// The refresh rate sent for a reported one: rounded, and 120 outside 24 to 119 (0 unknown).
    static int offeredHz(double reported);
    /// The display's size and rate, or none (display 0, no mode, a side under 16 pixels).
    static std::optional<Shape> shape(platform::Displays* displays, uint32_t displayID);
    /// (address, interface) of every interface that is up and has an IPv4 address.
    static std::vector<std::pair<std::string, std::string>> ownAddresses();
    /// Whether this machine holds `address` on a cable interface (cable_interface.h).
    static bool isOwnCableAddress(const std::string& address);

    const std::string& viewer() const { return viewer_; }
    uint32_t displayID() const { return displayID_; }
    const Offer& offer() const { return offer_; }
    CableHost& host() { return *host_; }
    bool live() const;
    void setLive(bool live);
    void setShowsCursor(bool show);
    /// Stops the host and joins its serving thread (returns within about 250 ms).
    void stop();

private:
    CableDisplayServer() = default;
    std::string viewer_;
    uint32_t displayID_ = 0;
    Offer offer_;
    std::unique_ptr<CableHost> host_;
    std::thread serve_;
    mutable std::mutex lock_;
    bool live_ = false;
    std::once_flag stopped_;
};

} // namespace kovra::cable
