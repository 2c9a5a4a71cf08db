// The host engine's owner of one cable picture for one viewer: measures the display, makes a
// fresh session secret, starts a CableHost on the host's cable address and serves it on the
// thread "cable.serve"; answers which of this machine's addresses are cable addresses. A viewer
// may ask for a screen of its own size: the server then makes the cable's virtual display of that
// size, captures it instead of the shared display and takes it down when it stops; where the X
// server cannot make one it sends the shared display and says why in the log.
#pragma once

#include "cable/cable_host.h"
#include "platform/displays.h"

#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <utility>
#include <vector>

namespace kovra::cable {

class CableVirtualDisplay;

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
        /// The X display own screens are made on (empty: $DISPLAY) and where their notes go
        /// (empty: CableVirtualDisplay's default folder).
        std::string xDisplay;
        std::filesystem::path screenRecords;
    };
    /// A screen of the viewer's own size, in pixels, at `hz`.
    struct ScreenAsk {
        int w = 0, h = 0, hz = 60;
        bool operator==(const ScreenAsk&) const = default;
    };
    using Log = std::function<void(const std::string&)>;

    /// A started server, or none (with the log line why). With `ownScreen` it captures a screen
    /// made at that size, or `displayID` when none can be made.
    static std::shared_ptr<CableDisplayServer> start(const std::string& viewer, uint32_t displayID,
        const std::string& bind, bool showsCursor, const Facilities& facilities, Log log,
        std::function<void(const std::shared_ptr<CableDisplayServer>&, bool)> onLive,
        std::function<void(const std::shared_ptr<CableDisplayServer>&, const std::string&)> onCaptureStopped,
        std::optional<ScreenAsk> ownScreen = std::nullopt);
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
    /// What the viewer asked for, whether or not a screen could be made.
    const std::optional<ScreenAsk>& askedScreen() const { return asked_; }
    /// Whether the picture is a screen made for it (not the shared display).
    bool onOwnScreen() const { return ownScreen_ != nullptr; }
    CableHost& host() { return *host_; }
    bool live() const;
    void setLive(bool live);
    void setShowsCursor(bool show);
    /// Stops the host, joins its serving thread (returns within about 250 ms) and takes its own
    /// screen down.
    void stop();

private:
    CableDisplayServer();
    std::string viewer_;
    uint32_t displayID_ = 0;
    Offer offer_;
    std::optional<ScreenAsk> asked_;
    std::unique_ptr<CableVirtualDisplay> ownScreen_; // outlives the host's capture of it
    std::unique_ptr<CableHost> host_;
    std::thread serve_;
    mutable std::mutex lock_;
    bool live_ = false;
    std::once_flag stopped_;
};

} // namespace kovra::cable
