// The leg's "cableDisplay" verbs over a fake leg, serving for real between two network
// namespaces and an Xvfb display: the refusal table, the offer a viewer connects with, the same
// offer again, "busy", the shared capture parked while the cable carries the picture, the ends
// (turned off, display changed, viewer gone, closed), and no log line with the key.
#include "cable_netns_support.h"
#include "cable_test_support.h"
#include "engine/publisher/cable_verbs.h"
#include "platform/displays.h"
#include "platform/system_log.h"
#include "support/xvfb_server.h"

#include <gtest/gtest.h>

#include <future>

using namespace kovra;
using namespace kovra::cable::test;

namespace {

/// What the verbs told whom, and the park they asked for.
struct FakeLeg {
    std::mutex m;
    std::vector<std::pair<std::string, nlohmann::json>> sent;
    std::vector<std::string> room { "viewer-a", "viewer-b" };
    std::atomic<uint32_t> display { 0 };
    std::atomic<bool> park { false };
    std::atomic<int> devices { 1 };
    Lines lines;

    CableVerbs::Leg leg(
        const std::string& name, const std::string& url, const cable::CableDisplayServer::Facilities& f)
    {
        CableVerbs::Leg l;
        l.legName = name;
        l.log = lines.sink();
        l.connectedURL = [url] { return url; };
        l.roomViewers = [this] {
            std::lock_guard g(m);
            return room;
        };
        l.capturedDisplay = [this] { return display.load(); };
        l.wantsCursor = [] { return false; };
        l.setCablePark = [this](bool p, const QUuid&) { park = p; };
        l.holdsCablePark = [this](const QUuid&) { return park.load(); };
        l.anyCablePark = [this] { return park.load(); };
        l.viewingDevices = [this] { return devices.load(); };
        l.send = [this](const std::string& to, const nlohmann::json& message) {
            std::lock_guard g(m);
            sent.emplace_back(to, message);
            lines.sink()("sent " + message.dump());
        };
        l.facilities = f;
        l.tickSeconds = 0.2;
        return l;
    }
    std::optional<nlohmann::json> waitReply(const std::string& to, size_t index)
    {
        std::optional<nlohmann::json> found;
        waitUntil([&] {
            std::lock_guard g(m);
            size_t n = 0;
            for (const auto& [who, message] : sent)
                if (who == to && n++ == index) {
                    found = message;
                    return true;
                }
            return false;
        });
        return found;
    }
    size_t repliesTo(const std::string& to)
    {
        std::lock_guard g(m);
        size_t n = 0;
        for (const auto& s : sent)
            n += s.first == to;
        return n;
    }
};

} // namespace

TEST(CableVerbs, RefusalsOffersParkAndEnds)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "network namespaces need root here";
    VethPair veth;
    if (!veth.ok)
        GTEST_SKIP() << "this machine does not allow network namespaces or veth pairs";
    kovra::test::XvfbServer xvfb(640, 480);
    ASSERT_TRUE(xvfb.ok());
    const cable::CableDisplayServer::Facilities facilities {
        platform::makeScreenCapture(platform::ScreenCaptureBackend::x11, xvfb.display()),
        platform::makeDisplays(platform::DisplaysBackend::x11, xvfb.display()), nullptr
    };
    FakeLeg fake;
    fake.display = facilities.capture->mainDisplayId();

    // The verbs and everything they start live in the host's namespace.
    std::shared_ptr<CableVerbs> verbs, lanVerbs, loopVerbs;
    VethPair::inside(veth.hostNs, [&] {
        verbs = CableVerbs::create(fake.leg("cable", "ws://" + veth.hostAddress + ":7890", facilities));
        lanVerbs = CableVerbs::create(fake.leg("lan", "ws://" + veth.hostAddress + ":7880", facilities));
        loopVerbs = CableVerbs::create(fake.leg("cable", "ws://127.0.0.1:7890", facilities));
    }).join();
    ASSERT_TRUE(verbs && lanVerbs && loopVerbs);

    auto reason = [&](const std::string& who, size_t index) {
        const auto r = fake.waitReply(who, index);
        return r ? r->value("reason", std::string("(offer)")) : std::string("(no reply)");
    };
    {
        SCOPED_TRACE("the refusal table");
        verbs->handleCableDisplay(true, std::nullopt, std::nullopt, "r1");
        EXPECT_EQ(reason("r1", 0), "version");
        verbs->handleCableDisplay(true, 2, std::nullopt, "r2");
        EXPECT_EQ(reason("r2", 0), "version");
        verbs->handleCableDisplay(
            true, 1, std::string("127.0.0.1"), "r3"); // held by lo, not a cable interface
        EXPECT_EQ(reason("r3", 0), "leg");
        verbs->handleCableDisplay(true, 1, std::string("10.9.8.7"), "r4"); // not held at all
        EXPECT_EQ(reason("r4", 0), "leg");
        lanVerbs->handleCableDisplay(true, 1, std::nullopt, "r5");
        EXPECT_EQ(reason("r5", 0), "leg");
        loopVerbs->handleCableDisplay(true, 1, std::nullopt, "r6");
        EXPECT_EQ(reason("r6", 0), "address");
        fake.display = 0;
        verbs->handleCableDisplay(true, 1, std::nullopt, "r7");
        EXPECT_EQ(reason("r7", 0), "display");
        fake.display = facilities.capture->mainDisplayId();
        const auto refusal = *fake.waitReply("r1", 0);
        EXPECT_EQ(refusal["on"], false);
        EXPECT_EQ(refusal["message"],
            "This Mac and the viewer speak different cable display versions; update Kovra on both.");
        verbs->handleCableDisplay(true, 1, std::nullopt, std::nullopt);
        EXPECT_TRUE(waitUntil(
            [&] { return fake.lines.has("cableDisplay: verb with no attributable sender; ignored"); }));
    }

    // An offer on the cable leg's own address; a viewer in the other namespace connects with it.
    verbs->handleCableDisplay(true, 1, std::nullopt, "viewer-a");
    const auto offer = fake.waitReply("viewer-a", 0);
    ASSERT_TRUE(offer) << fake.lines.all();
    ASSERT_EQ((*offer)["on"], true) << offer->dump();
    EXPECT_EQ((*offer)["v"], 1);
    EXPECT_EQ((*offer)["w"], 640);
    EXPECT_EQ((*offer)["h"], 480);
    EXPECT_EQ((*offer)["hz"], 120);
    const std::string keyHex = (*offer)["key"];
    EXPECT_EQ(keyHex.size(), 64u);
    const auto port = uint16_t((*offer)["port"].get<int>());

    cable::CableViewer::Options vo(veth.hostAddress, port, *cable::CableKeys::secretFromHex(keyHex));
    vo.bindInterface = "bridge0";
    vo.offeredSize = std::make_pair(640u, 480u);
    vo.log = fake.lines.sink();
    std::unique_ptr<ViewerRun> v;
    VethPair::inside(veth.viewerNs, [&] {
        v = std::make_unique<ViewerRun>(vo);
        if (!v->start())
            v.reset();
    }).join();
    ASSERT_TRUE(v) << fake.lines.all();
    ASSERT_TRUE(waitUntil([&] { return v->viewer.frameCount() >= 1; })) << fake.lines.all();
    EXPECT_TRUE(waitUntil([&] { return fake.park.load(); })) << fake.lines.all();
    EXPECT_TRUE(fake.lines.has("cableDisplay: viewer-a is receiving the cable picture"));

    {
        SCOPED_TRACE("the same viewer asks again; another device asks");
        verbs->handleCableDisplay(true, 1, std::nullopt, "viewer-a");
        const auto again = fake.waitReply("viewer-a", 1);
        ASSERT_TRUE(again);
        EXPECT_EQ((*again)["port"], (*offer)["port"]);
        EXPECT_EQ((*again)["key"], keyHex);
        verbs->handleCableDisplay(true, 1, std::nullopt, "viewer-b");
        EXPECT_EQ(reason("viewer-b", 0), "busy");
    }
    {
        SCOPED_TRACE("two devices watching: the capture is not parked");
        fake.devices = 2;
        EXPECT_TRUE(waitUntil([&] { return !fake.park.load(); }));
        fake.devices = 1;
        EXPECT_TRUE(waitUntil([&] { return fake.park.load(); }));
    }
    {
        SCOPED_TRACE("turned off by its viewer");
        verbs->handleCableDisplay(false, std::nullopt, std::nullopt, "viewer-a");
        const auto ended = fake.waitReply("viewer-a", 2);
        ASSERT_TRUE(ended);
        EXPECT_EQ((*ended)["reason"], "ended");
        EXPECT_EQ((*ended)["message"], "the viewer turned it off");
        EXPECT_TRUE(waitUntil([&] { return !fake.park.load(); }));
        EXPECT_TRUE(waitUntil([&] { return v->ended.load(); }));
        v.reset();
    }
    {
        SCOPED_TRACE("the display changes, then the viewer leaves the room");
        verbs->handleCableDisplay(true, 1, std::nullopt, "viewer-b");
        const auto second = fake.waitReply("viewer-b", 1);
        ASSERT_TRUE(second && (*second)["on"] == true) << fake.lines.all();
        EXPECT_NE((*second)["key"], keyHex); // a new picture gets a new secret
        fake.display = fake.display + 1000;
        const auto changed = fake.waitReply("viewer-b", 2);
        ASSERT_TRUE(changed);
        EXPECT_EQ((*changed)["message"], "the display changed");
        fake.display = facilities.capture->mainDisplayId();
        verbs->handleCableDisplay(true, 1, std::nullopt, "viewer-b");
        ASSERT_TRUE(fake.waitReply("viewer-b", 3));
        {
            std::lock_guard g(fake.m);
            fake.room = { "viewer-a" };
        }
        const auto gone = fake.waitReply("viewer-b", 4);
        ASSERT_TRUE(gone);
        EXPECT_EQ((*gone)["message"], "its viewer is no longer in the room");
    }
    {
        SCOPED_TRACE("closed");
        verbs->close();
        verbs->handleCableDisplay(true, 1, std::nullopt, "viewer-a");
        EXPECT_EQ(reason("viewer-a", 3), "closed");
    }
    // The offers went out with their keys, but no log line carries one once it is made safe.
    EXPECT_TRUE(fake.lines.has(keyHex)); // the fake's own record of what was sent
    EXPECT_EQ(platform::escapeLogText(fake.lines.all()).find(keyHex), std::string::npos);
    verbs.reset();
    lanVerbs.reset();
    loopVerbs.reset();
}
