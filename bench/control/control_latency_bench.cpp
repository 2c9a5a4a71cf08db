// Time from a click a viewer publishes into its room to the button press at an X client on a
// private Xvfb, through the in-process stand-in media server, the host room, the control
// dispatcher (floor gate, input gate) and the injector; beside the same clicks handed straight to
// the injector; then both again while Kovra Lock's input gate holds the display's own devices
// (floated and read on the gate's thread). 1000 clicks each; prints median and 95th percentile in
// milliseconds.
#include "engine/admission/admission_gate.h"
#include "engine/admission/floor.h"
#include "engine/admission/host_lease.h"
#include "engine/admission/mac_seat_registry.h"
#include "engine/control/control_dispatcher.h"
#include "engine/control/control_host.h"
#include "engine/input/input_injector.h"
#include "parlane/core/room.h"
#include "parlane/participant/local_participant.h"
#include "parlane/participant/remote_participant.h"
#include "parlane/support/task_helpers.h"
#include "parlane/types/data_publish_options.h"
#include "platform/event_poster.h"
#include "platform/input_gate.h"
#include "standins/server_test_rooms.h"
#include "support/async_wait.h"
#include "support/xvfb_server.h"

#include <QCoreApplication>
#include <nlohmann/json.hpp>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <mutex>
#include <poll.h>
#include <thread>
#include <xcb/xcb.h>

using Clock = std::chrono::steady_clock;
using namespace std::chrono_literals;

namespace {

// Counts button presses on a full-screen window and stamps each on arrival.
class PressClock {
public:
    explicit PressClock(const std::string& display)
    {
        conn_ = xcb_connect(display.c_str(), nullptr);
        auto* screen = xcb_setup_roots_iterator(xcb_get_setup(conn_)).data;
        const xcb_window_t window = xcb_generate_id(conn_);
        const uint32_t values[] = { 1, XCB_EVENT_MASK_BUTTON_PRESS };
        xcb_create_window(conn_, XCB_COPY_FROM_PARENT, window, screen->root, 0, 0, screen->width_in_pixels,
            screen->height_in_pixels, 0, XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual,
            XCB_CW_OVERRIDE_REDIRECT | XCB_CW_EVENT_MASK, values);
        xcb_map_window(conn_, window);
        free(xcb_get_input_focus_reply(conn_, xcb_get_input_focus(conn_), nullptr));
        thread_ = std::thread([this] { run(); });
    }
    ~PressClock()
    {
        stop_ = true;
        thread_.join();
        xcb_disconnect(conn_);
    }
    int count()
    {
        std::lock_guard lock(mutex_);
        return count_;
    }
    /// The arrival time of press number `n` (1-based), waiting at most `limit`.
    std::optional<Clock::time_point> waitFor(int n, std::chrono::milliseconds limit)
    {
        std::unique_lock lock(mutex_);
        if (!cv_.wait_for(lock, limit, [&] { return count_ >= n; }))
            return std::nullopt;
        return last_;
    }

private:
    void run()
    {
        pollfd p { xcb_get_file_descriptor(conn_), POLLIN, 0 };
        while (!stop_) {
            if (poll(&p, 1, 50) <= 0)
                continue;
            while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
                if ((ev->response_type & 0x7f) == XCB_BUTTON_PRESS) {
                    std::lock_guard lock(mutex_);
                    ++count_;
                    last_ = Clock::now();
                    cv_.notify_all();
                }
                free(ev);
            }
        }
    }
    xcb_connection_t* conn_ = nullptr;
    std::thread thread_;
    std::atomic<bool> stop_ { false };
    std::mutex mutex_;
    std::condition_variable cv_;
    int count_ = 0;
    Clock::time_point last_ {};
};

class BenchLeg : public kovra::ControlHost, public parlane::RoomDelegate {
public:
    void log(const std::string&) override { }
    void send(const std::vector<kovra::ControlOut>&) override { }
    void sendLossy(std::function<QByteArray()>, const std::string&) override { }
    void roomParticipantDidReceiveData(parlane::Room&, const std::shared_ptr<parlane::RemoteParticipant>& p,
        const std::string& data, const std::string&, parlane::EncryptionType) override
    {
        kovra::ControlSender sender;
        if (p && p->identity())
            sender.identity = p->identity()->stringValue();
        dispatcher->handlePacket(sender, QByteArray::fromStdString(data));
    }
    std::unique_ptr<kovra::ControlDispatcher> dispatcher;
};

void report(const char* label, std::vector<double> ms)
{
    if (ms.empty()) {
        std::printf("%-44s no samples\n", label);
        return;
    }
    std::sort(ms.begin(), ms.end());
    const auto at = [&](double q) { return ms[std::min(ms.size() - 1, size_t(q * double(ms.size())))]; };
    std::printf("%-44s n=%zu  p50 %.3f ms  p95 %.3f ms\n", label, ms.size(), at(0.50), at(0.95));
}

std::string clickAt(int i)
{
    return R"({"t":"click","x":)" + std::to_string(0.1 + 0.8 * double(i % 97) / 97.0) + R"(,"y":0.5})";
}

} // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    constexpr int clicks = 1000;
    kovra::test::XvfbServer xvfb(640, 480);
    if (!xvfb.ok()) {
        std::fprintf(stderr, "Xvfb did not start\n");
        return 1;
    }
    auto poster = kovra::platform::EventPoster::openX11(xvfb.display());
    PressClock presses(xvfb.display());
    auto injector = std::make_shared<kovra::InputInjector>(
        kovra::InputInjector::Options { poster, nullptr, [](const std::string&) {} });

    // The injector alone: each click handed to its queue, timed to the press at the X client.
    auto injectorAlone = [&] {
        std::vector<double> direct;
        for (int i = 0; i < clicks; ++i) {
            const auto start = Clock::now();
            injector->enqueue(clickAt(i), "bench-viewer-a");
            const auto at = presses.waitFor(presses.count() + 1, 2s);
            if (at)
                direct.push_back(std::chrono::duration<double, std::milli>(*at - start).count());
        }
        return direct;
    };
    const std::vector<double> direct = injectorAlone();

    kovra::test::InProcessServer server;
    if (!server.start()) {
        std::fprintf(stderr, "stand-in server did not start\n");
        return 1;
    }
    std::vector<double> routed, lockedDirect, lockedRouted;
    {
        kovra::test::ServerTestRooms rooms { server };
        kovra::Floor floor;
        kovra::HostLease lease;
        kovra::FloorRefusalLatch refused;
        kovra::LeaseDropCount drops;
        kovra::MacSeatRegistry seats;
        auto leg = std::make_shared<BenchLeg>();
        kovra::AdmissionGate gate(kovra::AdmissionGate::Context { floor, lease, refused, drops, seats,
            [] { return false; }, [] { return 1; }, [](const std::string&) {}, {}, {} });
        kovra::ControlDispatcher::Parts parts;
        parts.host = leg;
        parts.gate = &gate;
        parts.floor = &floor;
        parts.lease = &lease;
        parts.seats = &seats;
        parts.injector = injector;
        leg->dispatcher = std::make_unique<kovra::ControlDispatcher>(std::move(parts));
        parlane::RoomOptions hostOptions;
        hostOptions.singlePeerConnection = true;
        auto hostRoom = rooms.make(leg, std::nullopt, hostOptions);
        rooms.connect(*hostRoom, server.memberToken("mac-host-lan"));
        auto viewer = rooms.make();
        rooms.connect(*viewer, server.memberToken("bench-viewer-a"));
        kovra::test::pumpUntil(
            [&] {
                return viewer->subscriberDataChannel()->isOpen()
                    && hostRoom->remoteParticipants().size() == 1;
            },
            15s);
        const parlane::DataPublishOptions options(std::nullopt, {}, "control", true);
        // The floor is taken first so every click passes the armed gate as the holder's.
        kovra::test::await(viewer->localParticipant()->publish(R"({"t":"floor","a":"take"})", options));
        kovra::test::pumpUntil([&] { return floor.holder().has_value(); }, 10s);
        auto throughTheRoom = [&] {
            std::vector<double> out;
            for (int i = 0; i < clicks; ++i) {
                const int target = presses.count() + 1;
                const auto start = Clock::now();
                kovra::test::await(
                    viewer->localParticipant()->publish(QByteArray::fromStdString(clickAt(i)), options));
                // The host room's packets arrive on the main loop: keep it turning until the press lands.
                kovra::test::pumpUntil([&] { return presses.count() >= target; }, 2s);
                if (const auto at = presses.waitFor(target, 0ms))
                    out.push_back(std::chrono::duration<double, std::milli>(*at - start).count());
            }
            return out;
        };
        routed = throughTheRoom();
        // Kovra Lock engaged: the display's own mouse and keyboard floated and read by the gate.
        std::string failure;
        auto lockGate = kovra::platform::InputGate::startX11(
            xvfb.display(), "/tmp/kovra-bench-floated-" + std::to_string(getpid()) + ".json",
            [](const kovra::platform::HeldInput&) {}, &failure);
        if (!lockGate) {
            std::fprintf(stderr, "the lock's input gate did not start: %s\n", failure.c_str());
            return 1;
        }
        std::printf("Kovra Lock's gate holds %zu device(s)\n", lockGate->floated().size());
        lockedDirect = injectorAlone();
        lockedRouted = throughTheRoom();
    }
    std::printf("click to X button press, %d clicks each\n", clicks);
    report("injector alone", direct);
    report("viewer room → server → dispatcher → injector", routed);
    report("injector alone, Kovra Lock engaged", lockedDirect);
    report("viewer room → … → injector, Kovra Lock engaged", lockedRouted);
    return 0;
}
