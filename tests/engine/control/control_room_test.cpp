// A host leg on the stand-in media server whose data packets go through the control dispatcher to
// a real injector on a private Xvfb, driven by two scripted viewer rooms: the floor holder's click
// lands on the desktop (read back by an X client), a view-only viewer's does not and it alone hears
// the refusal; a clock probe is answered to the asker only; the room reconnects in place.
#include "engine/admission/admission_gate.h"
#include "engine/admission/floor.h"
#include "engine/admission/host_lease.h"
#include "engine/admission/mac_seat_registry.h"
#include "engine/control/control_dispatcher.h"
#include "engine/control/control_host.h"
#include "engine/control/displays_handshake.h"
#include "engine/control/room_reconnect.h"
#include "engine/input/input_injector.h"
#include "engine/streamer/latency_probe.h"
#include "parlane/core/room.h"
#include "parlane/participant/local_participant.h"
#include "parlane/participant/remote_participant.h"
#include "parlane/support/task_helpers.h"
#include "parlane/types/data_publish_options.h"
#include "platform/event_poster.h"
#include "server_test_rooms.h"
#include "support/async_wait.h"
#include "support/viewer_inbox.h"
#include "support/xvfb_server.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <mutex>
#include <thread>
#include <xcb/xcb.h>

namespace kovra {
namespace {

using namespace std::chrono_literals;

/// Button presses on a full-screen window of the test's own X client.
class ButtonReader {
public:
    explicit ButtonReader(const std::string& display)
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
    }
    ~ButtonReader() { xcb_disconnect(conn_); }
    /// Presses read so far, as root positions.
    std::vector<std::pair<int, int>> presses()
    {
        while (xcb_generic_event_t* ev = xcb_poll_for_event(conn_)) {
            if ((ev->response_type & 0x7f) == XCB_BUTTON_PRESS) {
                const auto* b = reinterpret_cast<xcb_button_press_event_t*>(ev);
                presses_.emplace_back(b->root_x, b->root_y);
            }
            free(ev);
        }
        return presses_;
    }

private:
    xcb_connection_t* conn_ = nullptr;
    std::vector<std::pair<int, int>> presses_;
};

using test::ViewerInbox;

/// The leg side: the host room's packets go to the dispatcher; its replies go out through the room.
class RoomLeg : public ControlHost, public parlane::RoomDelegate {
public:
    void log(const std::string& line) override
    {
        std::lock_guard guard(lock_);
        logs_.push_back(line);
    }
    void send(const std::vector<ControlOut>& out) override
    {
        for (const auto& item : out)
            publish(item.payload, item.to, true);
    }
    void sendLossy(std::function<QByteArray()> payload, const std::string& to) override
    {
        publish(payload(), { to }, false);
    }
    std::shared_ptr<parlane::Room> room() override { return hostRoom.lock(); }
    void resetConnectionState() override { ++resets; }

    void roomParticipantDidReceiveData(parlane::Room&, const std::shared_ptr<parlane::RemoteParticipant>& p,
        const std::string& data, const std::string&, parlane::EncryptionType) override
    {
        ControlSender sender;
        if (p && p->identity())
            sender.identity = p->identity()->stringValue();
        if (p)
            sender.name = p->name().value_or("");
        dispatcher->handlePacket(sender, QByteArray::fromStdString(data));
    }

    std::vector<std::string> logs() const
    {
        std::lock_guard guard(lock_);
        return logs_;
    }

    std::weak_ptr<parlane::Room> hostRoom;
    std::unique_ptr<ControlDispatcher> dispatcher;
    int resets = 0;

private:
    void publish(const QByteArray& payload, const std::vector<std::string>& to, bool reliable)
    {
        auto room = hostRoom.lock();
        if (!room)
            return;
        std::vector<parlane::ParticipantIdentity> destinations(to.begin(), to.end());
        parlane::detachedDiscarding(
            [room, payload, destinations, reliable](parlane::CancelToken) -> QCoro::Task<void> {
                co_await room->localParticipant()->publish(
                    payload, parlane::DataPublishOptions(std::nullopt, destinations, "control", reliable));
            });
    }

    mutable std::mutex lock_;
    std::vector<std::string> logs_;
};

/// A viewer's control message, addressed to the host leg alone as viewers do.
void viewerSends(parlane::Room& room, const std::string& text)
{
    test::await(room.localParticipant()->publish(QByteArray::fromStdString(text),
        parlane::DataPublishOptions(
            std::nullopt, { parlane::ParticipantIdentity("mac-host-lan") }, "control", true)));
}

TEST(ControlRoomTest, FloorHolderDrivesTheDesktopAndProbesAnswerTheAsker)
{
    test::XvfbServer xvfb(640, 480);
    ASSERT_TRUE(xvfb.ok());
    auto poster = platform::EventPoster::openX11(xvfb.display());
    ASSERT_NE(poster, nullptr);
    ButtonReader reader(xvfb.display());
    auto injector = std::make_shared<InputInjector>(
        InputInjector::Options { poster, nullptr, [](const std::string&) {} });

    test::InProcessServer server;
    ASSERT_TRUE(server.start());
    test::ServerTestRooms rooms { server };
    Floor floor;
    HostLease lease;
    FloorRefusalLatch refused;
    LeaseDropCount drops;
    MacSeatRegistry seats;
    LatencyProbe probe { [] { return 0.0; }, {}, false };
    auto leg = std::make_shared<RoomLeg>();
    AdmissionGate gate(AdmissionGate::Context { floor, lease, refused, drops, seats, [] { return false; },
        [] { return 2; }, [leg](const std::string& l) { leg->log(l); }, {}, {} });
    ControlDispatcher::Parts parts;
    parts.host = leg;
    parts.gate = &gate;
    parts.floor = &floor;
    parts.lease = &lease;
    parts.seats = &seats;
    parts.injector = injector;
    parts.latencyProbe = &probe;
    leg->dispatcher = std::make_unique<ControlDispatcher>(std::move(parts));

    // The host joins on the single-connection road, the viewers on the two-connection one.
    parlane::RoomOptions hostOptions;
    hostOptions.singlePeerConnection = true;
    auto hostRoom = rooms.make(leg, std::nullopt, hostOptions);
    leg->hostRoom = hostRoom;
    rooms.connect(*hostRoom, server.memberToken("mac-host-lan"));
    auto aliceInbox = std::make_shared<ViewerInbox>();
    auto bobInbox = std::make_shared<ViewerInbox>();
    auto alice = rooms.make(aliceInbox);
    auto bob = rooms.make(bobInbox);
    rooms.connect(*alice, server.memberToken("alice-viewer-a"));
    rooms.connect(*bob, server.memberToken("qa-viewer-b"));
    ASSERT_TRUE(test::pumpUntil(
        [&] {
            return alice->subscriberDataChannel()->isOpen() && bob->subscriberDataChannel()->isOpen()
                && hostRoom->remoteParticipants().size() == 2;
        },
        15s));

    viewerSends(*alice, R"({"t":"floor","a":"take"})");
    ASSERT_TRUE(test::pumpUntil([&] { return !bobInbox->withVerb("floor").empty(); }, 10s));
    EXPECT_EQ(floor.holder(), "alice-viewer-a");

    viewerSends(*alice, R"({"t":"click","x":0.25,"y":0.25})");
    ASSERT_TRUE(test::pumpUntil([&] { return !reader.presses().empty(); }, 10s));
    EXPECT_EQ(reader.presses().front(), std::make_pair(160, 120));

    viewerSends(*bob, R"({"t":"click","x":0.75,"y":0.75})");
    ASSERT_TRUE(test::pumpUntil([&] { return !bobInbox->withVerb("refused").empty(); }, 10s));
    // The clock probe after the click: once bob's answer is in, the click had its chance to land.
    viewerSends(*bob, R"({"t":"clk","n":5,"d":"x"})");
    ASSERT_TRUE(test::pumpUntil([&] { return !bobInbox->withVerb("clk").empty(); }, 10s));
    injector->waitIdleForTest();
    test::pumpUntil([] { return false; }, 200ms);
    EXPECT_EQ(reader.presses().size(), 1u) << "the view-only viewer's click must not land";
    EXPECT_TRUE(aliceInbox->withVerb("refused").empty());
    EXPECT_TRUE(aliceInbox->withVerb("clk").empty());
    const auto clk = bobInbox->withVerb("clk").front();
    EXPECT_EQ(clk["n"], 5);
    EXPECT_EQ(clk["d"], "x");
    EXPECT_GE(clk["h2"].get<double>(), clk["h1"].get<double>());

    // Reconnect in place: a wrong token fails to the caller after the one line; a good one rejoins.
    EXPECT_ANY_THROW(test::await(RoomReconnect::run(leg, server.url(), "not-a-token")));
    EXPECT_EQ(leg->resets, 1);
    auto logs = leg->logs();
    EXPECT_NE(
        std::find(logs.begin(), logs.end(), "reconnectRoom → " + server.url() + " (capture stays live)"),
        logs.end());
    EXPECT_TRUE(
        std::none_of(logs.begin(), logs.end(), [](auto& l) { return l.starts_with("reconnected room"); }));
    test::await(RoomReconnect::run(leg, server.url(), server.memberToken("mac-host-lan")));
    logs = leg->logs();
    EXPECT_TRUE(
        std::any_of(logs.begin(), logs.end(), [](auto& l) { return l.starts_with("reconnected room '"); }));
    EXPECT_EQ(hostRoom->connectionState(), parlane::ConnectionState::connected);
}

TEST(DisplaysHandshakeTest, OneRetryAfterAFailureOrATimeOut)
{
    struct Case {
        const char* name;
        std::vector<int> plan; // per attempt: 0 succeeds, 1 fails, 2 never returns
        int outcomeIndex;
        size_t lines;
    };
    const Case cases[] = {
        { "succeeds at once", { 0 }, 0, 0 },
        { "fails once", { 1, 0 }, 1, 1 },
        { "never returns", { 2, 2 }, 2, 2 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        auto attempts = std::make_shared<int>(0);
        std::vector<std::string> lines;
        const auto plan = c.plan;
        auto operation = [attempts, plan](parlane::CancelToken token) -> QCoro::Task<void> {
            const int step = plan.at(static_cast<size_t>((*attempts)++));
            if (step == 1)
                throw std::runtime_error("send failed");
            if (step == 2)
                co_await parlane::taskSleep(30.0, token);
        };
        auto pause = parlane::CancelToken::create();
        if (c.plan.size() > 1)
            pause.cancel(); // a cancelled pause must not skip the second attempt
        const auto outcome = test::await(DisplaysHandshake::publish(
            "update", 0.1, 0.05, [&](const std::string& l) { lines.push_back(l); }, operation, pause));
        EXPECT_EQ(outcome.index(), static_cast<size_t>(c.outcomeIndex));
        EXPECT_EQ(lines.size(), c.lines);
        EXPECT_EQ(*attempts, static_cast<int>(c.plan.size()));
        if (c.outcomeIndex == 2) {
            EXPECT_NE(
                lines[0].find("displays publish (update) did not return within 0.1s"), std::string::npos);
            EXPECT_NE(lines[1].find("displays: NOT sent (update)"), std::string::npos);
        }
    }
}

} // namespace
} // namespace kovra
