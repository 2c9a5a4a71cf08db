// The viewer's control channel against the real host control channel on the in-process stand-in
// server: a host leg whose packets go through the engine's dispatcher (floor, lease, codec
// declarations, the More Space verb) and a viewer whose channel publishes through its room and
// reads the host's answers. Both roads: the host on one peer connection, the viewers on two. The
// session record fed from the channel gives the Session menu's and the session bar's words.
#include "app/ui/session/live_session.h"
#include "app/ui/session/session_menu.h"
#include "app/viewer/ribbon/ribbon_texts.h"
#include "app/viewer/seams/session_telemetry.h"
#include "control_fakes.h"
#include "engine/admission/admission_gate.h"
#include "engine/admission/floor.h"
#include "engine/admission/host_lease.h"
#include "engine/admission/mac_seat_registry.h"
#include "engine/admission/occupants.h"
#include "engine/control/codec_declarations.h"
#include "engine/control/control_dispatcher.h"
#include "engine/control/control_host.h"
#include "engine/control/fit_screen_verb.h"
#include "engine/publisher/codec_negotiation.h"
#include "engine/publisher/viewer_tracker.h"
#include "engine/streamer/latency_probe.h"
#include "in_process_server.h"
#include "parlane/core/room.h"
#include "parlane/participant/local_participant.h"
#include "parlane/participant/remote_participant.h"
#include "parlane/support/task_helpers.h"
#include "parlane/types/data_publish_options.h"
#include "server_test_rooms.h"
#include "support/temp_home.h"
#include "support/viewer_inbox.h"

#include <gtest/gtest.h>

namespace kovra::viewer::control {
namespace {

using namespace std::chrono_literals;

/// The host leg: its room's packets go to the dispatcher, its answers go out through the room,
/// and it chooses its codec from the declarations as a publisher does.
class HostLeg : public ControlHost, public parlane::RoomDelegate {
public:
    void log(const std::string& line) override
    {
        std::lock_guard guard(lock_);
        logs_.push_back(line);
    }
    void send(const std::vector<ControlOut>& out) override
    {
        for (const auto& item : out)
            publish(item.payload, item.to);
    }
    void sendLossy(std::function<QByteArray()> payload, const std::string& to) override
    {
        publish(payload(), { to });
    }
    std::shared_ptr<parlane::Room> room() override { return hostRoom.lock(); }
    std::vector<std::string> viewerIdentities() override
    {
        std::vector<std::string> ids;
        if (auto r = hostRoom.lock())
            for (const auto& [identity, participant] : r->remoteParticipants())
                ids.push_back(identity.stringValue());
        return ViewerTracker::viewersOnly(ids);
    }
    bool negotiatesCodec() override { return true; }
    CodecDeclarations* codecDeclarations() override { return &declarations; }
    void broadcastOccupants() override
    {
        const auto viewers = viewerIdentities();
        send({ ControlOut {
            QByteArray::fromStdString(Occupants::stateJSON(viewers, codec(), declarations.h265(), {})), {},
            true } });
    }
    void reconcileCodec() override
    {
        std::lock_guard guard(lock_);
        const auto viewers = viewerIdentities();
        codec_ = CodecNegotiation::decide(CodecMode::negotiated, viewers, declarations.h265());
        const auto c444 = declarations.chroma444();
        chroma444_ = !viewers.empty()
            && std::all_of(viewers.begin(), viewers.end(), [&](const auto& v) { return c444.contains(v); });
    }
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
    std::string codec()
    {
        std::lock_guard guard(lock_);
        return codec_;
    }
    std::string logText()
    {
        std::lock_guard guard(lock_);
        std::string text;
        for (const auto& l : logs_)
            text += l + "\n";
        return text;
    }
    bool chroma444()
    {
        std::lock_guard guard(lock_);
        return chroma444_;
    }

    std::weak_ptr<parlane::Room> hostRoom;
    std::unique_ptr<ControlDispatcher> dispatcher;
    CodecDeclarations declarations;
    std::mutex fitLock;
    std::vector<ControlMsg> fitAsks;

private:
    void publish(const QByteArray& payload, const std::vector<std::string>& to)
    {
        auto room = hostRoom.lock();
        if (!room)
            return;
        std::vector<parlane::ParticipantIdentity> destinations(to.begin(), to.end());
        parlane::detachedDiscarding([room, payload, destinations](parlane::CancelToken) -> QCoro::Task<void> {
            co_await room->localParticipant()->publish(
                payload, parlane::DataPublishOptions(std::nullopt, destinations, "control", true));
        });
    }
    std::mutex lock_;
    std::vector<std::string> logs_;
    std::string codec_ = "h264";
    bool chroma444_ = false;
};

/// The viewer room's packets go to the channel, as the session controller wires it.
class ChannelBridge : public parlane::RoomDelegate {
public:
    void roomParticipantDidReceiveData(parlane::Room&, const std::shared_ptr<parlane::RemoteParticipant>& p,
        const std::string& data, const std::string&, parlane::EncryptionType) override
    {
        std::optional<std::string> sender;
        if (p && p->identity())
            sender = p->identity()->stringValue();
        if (auto* c = channel.load())
            c->receivePacket(sender, QByteArray::fromStdString(data));
    }
    std::atomic<ControlChannel*> channel { nullptr };
};

void rawSend(parlane::Room& room, const std::string& text)
{
    kovra::test::await(room.localParticipant()->publish(QByteArray::fromStdString(text),
        parlane::DataPublishOptions(
            std::nullopt, { parlane::ParticipantIdentity("mac-host-lan") }, "control", true)));
}

/// A host leg on the stand-in server whose packets go through the engine's dispatcher (floor,
/// lease, the More Space verb), and this seat's channel in a room of its own, joined as
/// "alice-viewer-a" and viewing "Studio".
class ViewerControlHostRoom : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(server.start());
        rooms.emplace(server);
        gate.emplace(AdmissionGate::Context { floor, lease, refused, drops, seats, [] { return true; },
            [] { return 2; }, [this](const std::string& l) { leg->log(l); }, {}, {} });
        ControlDispatcher::Parts parts;
        parts.host = leg;
        parts.gate = &*gate;
        parts.floor = &floor;
        parts.lease = &lease;
        parts.seats = &seats;
        parts.latencyProbe = &probe;
        parts.leaseEnabled = [] { return true; };
        leg->dispatcher = std::make_unique<ControlDispatcher>(std::move(parts));
        // More Space: the verb as the leg serves it, recording what reached it.
        FitScreenVerb::Hooks hooks;
        hooks.link.legName = "lan";
        hooks.link.log = [leg = leg](const std::string& l) { leg->log(l); };
        hooks.link.enqueueControl = [leg = leg](const nlohmann::json& m) {
            leg->send({ ControlOut { QByteArray::fromStdString(m.dump()), {}, true } });
        };
        hooks.state = &fitShared;
        hooks.uptime = [] { return Clock::system().uptime(); };
        hooks.wallClock = [] { return 1.8e9; };
        hooks.displayOp = [](std::function<QCoro::Task<void>()>) {};
        hooks.fitPlan
            = [](int w, int h, std::optional<double> scale, std::optional<int> hz, const std::string&) {
                  return ViewerDisplay::plan(w, h, scale.value_or(2.0), hz, std::nullopt, std::nullopt);
              };
        auto fitVerb = FitScreenVerb::create(hooks);
        leg->dispatcher->registerVerb("fitScreen", [leg = leg, fitVerb](const ControlRequest& r) {
            {
                std::lock_guard guard(leg->fitLock);
                leg->fitAsks.push_back(r.msg);
            }
            FitScreenVerb::Message m { r.msg.on,
                r.msg.pxW ? std::optional<int>(int(*r.msg.pxW)) : std::nullopt,
                r.msg.pxH ? std::optional<int>(int(*r.msg.pxH)) : std::nullopt, r.msg.scale,
                r.msg.hz ? std::optional<int>(int(*r.msg.hz)) : std::nullopt, r.msg.disp, r.msg.dispName,
                r.msg.dev };
            fitVerb->handle(m, r.sender.identity.value_or(""));
        });

        parlane::RoomOptions hostOptions;
        hostOptions.singlePeerConnection = true;
        hostRoom = rooms->make(leg, std::nullopt, hostOptions);
        leg->hostRoom = hostRoom;
        rooms->connect(*hostRoom, server.memberToken("mac-host-lan"));

        viewerRoom = rooms->make(bridge);
        rooms->connect(*viewerRoom, server.memberToken("alice-viewer-a"));
        ControlChannel::Parts channelParts;
        channelParts.session = &session;
        channelParts.deviceName = "Studio";
        channelParts.deviceId = "kovra-studio";
        channelParts.fitDecide.decide = [](const FitInput& in) {
            return in.hostSupports ? FitDecision { FitDecision::Kind::ask, 2560, 1600, {} }
                                   : FitDecision { FitDecision::Kind::wait, 0, 0, "the host cannot fit" };
        };
        channelParts.arrivalWatch
            = [](LeaseArrivalWatch::Arrived) { return std::unique_ptr<LeaseArrivalWatch>(); };
        channel = std::make_unique<ControlChannel>(std::move(channelParts));
        bridge->channel = channel.get();
        channel->startOutbox(ControlRoom::of(viewerRoom));
        ASSERT_TRUE(kovra::test::pumpUntil(
            [&] {
                return viewerRoom->subscriberDataChannel()->isOpen()
                    && hostRoom->remoteParticipants().size() == 1;
            },
            15s));
    }

    void TearDown() override
    {
        bridge->channel = nullptr;
        if (rooms)
            rooms->close();
        channel.reset();
    }

    kovra::test::InProcessServer server;
    std::optional<kovra::test::ServerTestRooms> rooms;
    Floor floor;
    HostLease lease;
    FloorRefusalLatch refused;
    LeaseDropCount drops;
    MacSeatRegistry seats;
    LatencyProbe probe { [] { return 0.0; }, {}, false };
    std::shared_ptr<HostLeg> leg = std::make_shared<HostLeg>();
    std::optional<AdmissionGate> gate;
    kovra::FitState fitShared;
    std::shared_ptr<parlane::Room> hostRoom;
    std::shared_ptr<parlane::Room> viewerRoom;
    test::RecordingSession session;
    std::shared_ptr<ChannelBridge> bridge = std::make_shared<ChannelBridge>();
    std::unique_ptr<ControlChannel> channel;
};

TEST_F(ViewerControlHostRoom, VerbsBothWaysThroughTheRealHostChannel)
{
    auto& st = channel->state();
    // The host's capabilities reach the viewer, which announces that it knows the lease.
    leg->send({ ControlOut { R"({"t":"displays","caps":["lease","fitMac","pointerSeq"]})", {}, true } });
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return st.hostCaps.contains("lease"); }, 10s));

    // Codec declaration with 4:4:4: the host switches to H.265 4:4:4 and acknowledges in occupants.
    channel->sendClipJSON(R"({"t":"chroma444","on":true})");
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return st.h265.acknowledged; }, 15s)) << session.logs.size();
    EXPECT_EQ(leg->declarations.h265(), std::set<std::string> { "alice-viewer-a" });
    // The switch follows the broadcast that acknowledged it; on a loaded machine it may come later.
    EXPECT_TRUE(kovra::test::pumpUntil([&] { return leg->codec() == "h265"; }, 10s)) << leg->codec();
    EXPECT_TRUE(leg->chroma444());
    EXPECT_EQ(st.hostCodec, "h264") << "the broadcast that acknowledged was made before the switch";

    // The window the fit asks describe.
    channel->fitView.viewW = 2560;
    channel->fitView.viewH = 1600;
    channel->fitView.screen = ScreenKey { "uuid-1", "Studio Display" };
    // Take Control: the floor moves to this seat and the broadcast says so.
    channel->takeControlFromCard();
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return st.floorHolder == "alice-viewer-a"; }, 10s));
    EXPECT_EQ(floor.holder(), "alice-viewer-a");

    // Another viewer takes the floor: this seat's fit ask is refused for the floor, and the refusal
    // reaches its model (the fit bookkeeping and the input-ignored verdict).
    auto bobInbox = std::make_shared<kovra::test::ViewerInbox>();
    auto bob = rooms->make(bobInbox);
    rooms->connect(*bob, server.memberToken("bob-viewer-b"));
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return bob->subscriberDataChannel()->isOpen(); }, 15s));
    rawSend(*bob, R"({"t":"floor","a":"take"})");
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return st.floorHolder == "bob-viewer-b"; }, 10s));
    channel->fitTick(false);
    ASSERT_TRUE(kovra::test::pumpUntil(
        [&] {
            return std::any_of(session.ignored.begin(), session.ignored.end(),
                [](const IgnoredEvent& e) { return e.kind == IgnoredEvent::Kind::refusal; });
        },
        10s))
        << "floor " << floor.holder().value_or("none") << "\n"
        << leg->logText();
    EXPECT_EQ(st.fit.refusal ? st.fit.refusal->reason : "", "floor");

    // A claim moves the lease here; the host's lease news makes this window live.
    channel->sendClaim(0.2, false, "key arrival");
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return st.lease && st.lease->seat == "alice-viewer-a"; }, 10s));
    EXPECT_EQ(lease.state().seat, "alice-viewer-a");
    EXPECT_EQ(channel->leasePresentation().kind, LeasePresentation::Kind::live);

    // A fit ask reaches the host's More Space verb with the window's size (the grant above asked
    // once already).
    channel->fitTick(false);
    ASSERT_TRUE(kovra::test::pumpUntil(
        [&] {
            std::lock_guard guard(leg->fitLock);
            return !leg->fitAsks.empty() && leg->fitAsks.back().disp;
        },
        10s));
    {
        std::lock_guard guard(leg->fitLock);
        const auto& ask = leg->fitAsks.back();
        EXPECT_EQ(ask.pxW, 2560);
        EXPECT_EQ(ask.pxH, 1600);
        EXPECT_EQ(ask.disp, "uuid-1");
        EXPECT_EQ(ask.dev, "dev-here");
        EXPECT_EQ(ask.on, true);
    }

    // The host's hint addressed to this seat shows over its session.
    leg->send(
        { ControlOut { R"({"t":"hint","kind":"keyboardOnlyPrompt","app":"Installer","message":"Use Return.",)"
                       R"("to":"alice-viewer-a"})",
            {}, true } });
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return st.promptHint.has_value(); }, 10s));
    EXPECT_TRUE(session.hasLine("tarnwell: host says a click landed on a keyboard-only prompt (Installer)"));
}

// What the Session menu's lock and control items and the permission chip's tip say, as the
// session record hears the host through this seat's channel, in each state of the host's floor:
// free before anyone drove (the host then lets this seat's input through), held by this seat
// after its first key, held while the host is under Kovra Lock, held by another viewer, free again
// after that viewer let go, and the same free floor with control switched off.
TEST_F(ViewerControlHostRoom, TheMenuAndTheChipSayWhoDrivesTheHostInEachStateOfItsFloor)
{
    kovra::test::TempHome home;
    SessionTelemetry record;
    record.sessionOpened("Studio", std::nullopt, "kovra-studio");
    const SessionRequest request { "kovra-studio", "Studio", "https://lan.example/s", std::nullopt, false,
        false };
    const auto actions = kovra::ui::liveMenuActions({});
    size_t heard = 0;
    const auto words = [&] {
        for (; heard < session.telemetryTexts.size(); ++heard)
            record.hostData(session.telemetryTexts[heard]);
        std::string said;
        for (const auto& e :
            kovra::ui::sessionMenuEntries(kovra::ui::liveMenuFacts(record, request, false), actions))
            if (e.title.find("Control") != std::string::npos
                || e.title.find("Kovra Lock") != std::string::npos)
                said += e.title + " | ";
        RibbonItemState chip;
        chip.deviceName = "Studio";
        chip.facts = kovra::ui::liveRibbonFacts(record);
        chip.controlOn = channel->state().controlOn;
        return said + RibbonTexts::reveal(StripEntry::permission, chip).detail;
    };
    const auto hostSays = [&](const std::string& text) {
        leg->send({ ControlOut { QByteArray::fromStdString(text), {}, true } });
    };
    const auto saysSoon = [&](const std::string& expected) {
        std::string said;
        kovra::test::pumpUntil(
            [&] {
                said = words();
                return said == expected;
            },
            10s);
        return said;
    };
    const std::string freeWithControl = "Take Control | Nobody has control of Studio yet: your first key or "
                                        "click takes it. Click to take it now.";

    // The host's join handshake: its floor is free and not yet in use, so this seat's keys would go
    // through as they are.
    hostSays(floor.stateJSON());
    hostSays(R"({"t":"hoststate","kovraLocked":false})");
    EXPECT_EQ(saysSoon("Lock Studio with Kovra Lock | " + freeWithControl),
        "Lock Studio with Kovra Lock | " + freeWithControl);
    EXPECT_FALSE(floor.armed());

    // The first key: the seat takes the free floor with it, and the host names it the holder.
    channel->transmit({ { "t", "key" }, { "code", 0 }, { "down", true } }, true);
    const std::string mine = "Give Up Control | You have control of Studio. Click to give it up.";
    EXPECT_EQ(saysSoon("Lock Studio with Kovra Lock | " + mine), "Lock Studio with Kovra Lock | " + mine)
        << leg->logText();
    EXPECT_EQ(floor.holder(), "alice-viewer-a");

    // Under Kovra Lock the holder is still this seat: the release is offered, not a take from itself.
    hostSays(R"({"t":"hoststate","kovraLocked":true})");
    EXPECT_EQ(saysSoon("Release Kovra Lock on Studio | " + mine), "Release Kovra Lock on Studio | " + mine);

    // Another viewer takes the floor: the menu names it and the lock items go.
    auto bob = rooms->make(std::make_shared<kovra::test::ViewerInbox>());
    rooms->connect(*bob, server.memberToken("bob-viewer-b"));
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return bob->subscriberDataChannel()->isOpen(); }, 15s));
    rawSend(*bob, R"({"t":"floor","a":"take"})");
    const std::string bobs
        = "Take Control from bob-viewer-b | bob-viewer-b has control of Studio. Click to ask for it.";
    EXPECT_EQ(saysSoon(bobs), bobs);

    // It lets go: the floor is free again and in use; this seat's first key takes it back.
    rawSend(*bob, R"({"t":"floor","a":"release"})");
    EXPECT_EQ(saysSoon("Release Kovra Lock on Studio | " + freeWithControl),
        "Release Kovra Lock on Studio | " + freeWithControl);
    ASSERT_FALSE(floor.holder());

    // View only: this seat sends no input, so nobody drives until someone takes the floor.
    channel->state().controlOn = false;
    const std::string viewOnly
        = "Release Kovra Lock on Studio | Take Control | Nobody has control of Studio. Click to take it.";
    EXPECT_EQ(words(), viewOnly);
    channel->state().controlOn = true;
    channel->transmit({ { "t", "key" }, { "code", 0 }, { "down", true } }, true);
    EXPECT_EQ(saysSoon("Release Kovra Lock on Studio | " + mine), "Release Kovra Lock on Studio | " + mine);
}

} // namespace
} // namespace kovra::viewer::control
