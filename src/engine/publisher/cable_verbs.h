// The leg's "cableDisplay" verbs: checks a viewer's ask, starts a cable display server or sends
// the running one's offer again, refuses with a reason, watches the picture once a second
// (display changes, departed or idle viewers), parks the shared capture while the cable carries
// the picture, and ends and closes it. A viewer that names a size gets a screen of its own made
// for the picture where the X server can widen its screen. All state lives on the leg's cable
// queue (a thread).
#pragma once

#include "cable/cable_display_server.h"

#include <QUuid>
#include <nlohmann/json.hpp>

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <thread>
#include <vector>

namespace kovra {

class CableVerbs : public std::enable_shared_from_this<CableVerbs> {
public:
    /// What the verbs use of their leg; every function may be called from the cable queue.
    struct Leg {
        std::string legName;
        std::function<void(const std::string&)> log; // the leg log ("[leg] " is added by it)
        std::function<std::string()> connectedURL;
        /// The room's remote participants with host legs removed.
        std::function<std::vector<std::string>()> roomViewers;
        std::function<uint32_t()> capturedDisplay;
        std::function<bool()> wantsCursor;
        std::function<void(bool park, const QUuid& owner)> setCablePark;
        std::function<bool(const QUuid& owner)> holdsCablePark;
        std::function<bool()> anyCablePark;
        /// Distinct viewing devices on every leg.
        std::function<int()> viewingDevices;
        /// One reply to one identity, reliably on "control".
        std::function<void(const std::string& to, const nlohmann::json& message)> send;
        cable::CableDisplayServer::Facilities facilities;
        /// Whether an address is one of this machine's cable addresses (default: the server's test).
        std::function<bool(const std::string&)> isOwnCableAddress;
        /// Seconds of uptime (default: monotonic).
        std::function<double()> uptime;
        double tickSeconds = 1.0;
    };

    static std::shared_ptr<CableVerbs> create(Leg leg);
    ~CableVerbs();
    CableVerbs(const CableVerbs&) = delete;
    CableVerbs& operator=(const CableVerbs&) = delete;

    using ScreenAsk = cable::CableDisplayServer::ScreenAsk;
    /// A "cableDisplay" message from `asker` (on: the message's, true when missing); `screen`, the
    /// screen of its own the viewer asked for.
    void handleCableDisplay(bool on, std::optional<int64_t> version, std::optional<std::string> via,
        std::optional<std::string> asker, std::optional<ScreenAsk> screen = std::nullopt);
    /// The screen a message's "pxW", "pxH" and "hz" ask for: none unless both sides are 16 to
    /// 8192 pixels; a rate outside 24 to 120 counts as 60.
    static std::optional<ScreenAsk> screenAsk(
        std::optional<int64_t> pxW, std::optional<int64_t> pxH, std::optional<int64_t> hz);
    /// A participant left: its picture (or start) ends with "its viewer left".
    void endFor(const std::string& viewer, const std::string& reason);
    /// The leg shuts down: waits on the cable queue while the picture ends; later asks get "closed".
    void close();
    /// The refusal sentence of a reason code.
    static std::string refusalMessage(const std::string& reason);
    static nlohmann::json offerPayload(const cable::CableDisplayServer::Offer& offer);
    /// The current server (for tests and statistics); read on the cable queue.
    std::shared_ptr<cable::CableDisplayServer> currentServer();

private:
    explicit CableVerbs(Leg leg);
    struct Queue;
    void post(std::function<void()> task);
    static void runQueue(const std::shared_ptr<Queue>& queue);
    void startTimer();
    void ask(bool on, std::optional<int64_t> version, std::optional<std::string> via, std::string asker,
        std::optional<ScreenAsk> screen);
    void decline(const std::string& asker, const std::string& reason);
    void end(const std::string& viewer, const std::string& reason);
    void endCurrent(const std::string& reason, bool tellViewer);
    void liveChanged(const std::shared_ptr<cable::CableDisplayServer>& server, bool live);
    void tick();
    void setPark(bool park);
    bool viewerInRoom(const std::string& viewer) const;
    /// Whether the server's picture is still what it offered: its display's size, and for the
    /// shared display, still the one the shared capture shows.
    bool unchanged(const cable::CableDisplayServer& server, uint32_t sharedDisplay) const;
    void stopServer(std::shared_ptr<cable::CableDisplayServer> server);

    Leg leg_;
    const QUuid parkOwner_ = QUuid::createUuid();

    // The queue; its thread holds the queue, never this object, so the last holder may let go anywhere.
    std::shared_ptr<Queue> queue_;
    std::thread thread_;
    /// Server starts and stops run on threads of their own; finished ones are joined at the next.
    void spawnHelper(std::function<void()> work);
    struct Helper {
        std::thread thread;
        std::shared_ptr<std::atomic<bool>> done;
    };
    std::vector<Helper> helpers_;

    // Cable queue only.
    std::shared_ptr<cable::CableDisplayServer> box_;
    uint64_t startGen_ = 0;
    std::optional<std::string> startingFor_;
    bool closed_ = false;
    bool parkWant_ = false;
    std::optional<double> parkBrokenAt_;
    int idleTicks_ = 0;
    int ticks_ = 0;
};

} // namespace kovra
