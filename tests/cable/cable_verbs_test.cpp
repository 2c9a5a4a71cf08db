// The leg's "cableDisplay" verbs over a fake leg, serving for real between two network
// namespaces and an Xvfb display: the refusal table, the offer a viewer connects with, the same
// offer again, "busy", the shared capture parked while the cable carries the picture, the ends
// (turned off, display changed, viewer gone, closed), and no log line with the key. A viewer that
// names a size gets a screen of its own on the Xorg dummy driver, which goes with the picture;
// where X cannot widen its screen, the shared display instead.
#include "cable/cable_virtual_display.h"
#include "cable_netns_support.h"
#include "cable_test_support.h"
#include "engine/publisher/cable_verbs.h"
#include "platform/displays.h"
#include "platform/system_log.h"
#include "support/x_root_size.h"
#include "support/xorg_dummy_server.h"
#include "support/xvfb_server.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <future>
#include <xcb/xcb.h>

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

std::pair<int, int> framebuffer(const std::string& display)
{
    return kovra::test::xRootSize(display);
}

/// The capture and displays of one X display, own screens made there.
cable::CableDisplayServer::Facilities facilitiesOn(const std::string& display)
{
    cable::CableDisplayServer::Facilities f;
    f.capture = platform::makeScreenCapture(platform::ScreenCaptureBackend::x11, display);
    f.displays = platform::makeDisplays(platform::DisplaysBackend::x11, display);
    f.xDisplay = display;
    return f;
}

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
    const cable::CableDisplayServer::Facilities facilities = facilitiesOn(xvfb.display());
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
            "This computer and the viewer speak different cable display versions; update Kovra on both.");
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

TEST(CableVerbs, TheScreenAViewerAsksFor)
{
    using A = CableVerbs::ScreenAsk;
    const struct {
        std::optional<int64_t> w, h, hz;
        std::optional<A> screen;
    } cases[] = {
        { 1280, 720, 60, A { 1280, 720, 60 } },
        { 16, 8192, 24, A { 16, 8192, 24 } },
        { 1920, 1080, 120, A { 1920, 1080, 120 } },
        { 1920, 1080, std::nullopt, A { 1920, 1080, 60 } },
        { 1920, 1080, 23, A { 1920, 1080, 60 } },
        { 1920, 1080, 121, A { 1920, 1080, 60 } },
        { 15, 720, 60, std::nullopt },
        { 1280, 8193, 60, std::nullopt },
        { -1280, 720, 60, std::nullopt },
        { 1280, std::nullopt, 60, std::nullopt },
        { std::nullopt, std::nullopt, 60, std::nullopt },
    };
    for (const auto& c : cases)
        EXPECT_EQ(CableVerbs::screenAsk(c.w, c.h, c.hz), c.screen)
            << c.w.value_or(0) << "x" << c.h.value_or(0) << " @" << c.hz.value_or(0);
}

TEST(CableVerbs, AViewerNamingASizeGetsAScreenOfItsOwnThatGoesWithThePicture)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "network namespaces need root here";
    kovra::test::XorgDummyServer xorg;
    if (!xorg.ok())
        GTEST_SKIP() << "no Xorg with the dummy driver here";
    VethPair veth;
    if (!veth.ok)
        GTEST_SKIP() << "this machine does not allow network namespaces or veth pairs";
    QTemporaryDir notes;
    ASSERT_TRUE(notes.isValid());
    cable::CableDisplayServer::Facilities facilities = facilitiesOn(xorg.display());
    facilities.screenRecords = notes.path().toStdString();
    const auto displays = facilities.displays;
    const uint32_t shared = facilities.capture->mainDisplayId();
    auto onScreen = [&] { return displays->activeDisplays().size(); };
    auto notesKept = [&] {
        return size_t(std::distance(std::filesystem::directory_iterator(notes.path().toStdString()),
            std::filesystem::directory_iterator()));
    };
    ASSERT_EQ(onScreen(), 1u);
    FakeLeg fake;
    fake.display = shared;
    std::shared_ptr<CableVerbs> verbs;
    VethPair::inside(veth.hostNs, [&] {
        verbs = CableVerbs::create(fake.leg("cable", "ws://" + veth.hostAddress + ":7890", facilities));
    }).join();
    ASSERT_TRUE(verbs);

    verbs->handleCableDisplay(true, 1, std::nullopt, "viewer-a", CableVerbs::ScreenAsk { 1280, 720, 60 });
    const auto offer = fake.waitReply("viewer-a", 0);
    ASSERT_TRUE(offer && (*offer)["on"] == true) << fake.lines.all();
    EXPECT_EQ((*offer)["w"], 1280);
    EXPECT_EQ((*offer)["h"], 720);
    EXPECT_EQ((*offer)["hz"], 60) << "the rate the screen was made for";
    EXPECT_EQ(onScreen(), 2u);
    EXPECT_EQ(notesKept(), 1u);
    EXPECT_NE(cable::CableVirtualDisplay::onlineDisplays(xorg.display())
                  .find("1280x720 px 1280x720 pt 0.0 Hz vendor eeee"),
        std::string::npos);
    EXPECT_TRUE(fake.lines.has("cableDisplay: made a screen of its own for viewer-a: display "))
        << fake.lines.all();
    EXPECT_TRUE(fake.lines.has("1280x720 px 1280x720 pt 0.0 Hz vendor eeee model 1235 active 1 main 0]"))
        << "the line lists the displays, the new one among them";
    const auto server = verbs->currentServer();
    ASSERT_TRUE(server && server->onOwnScreen());
    EXPECT_NE(server->displayID(), shared);

    cable::CableViewer::Options vo(veth.hostAddress, uint16_t((*offer)["port"].get<int>()),
        *cable::CableKeys::secretFromHex((*offer)["key"].get<std::string>()));
    vo.bindInterface = "bridge0";
    vo.offeredSize = std::make_pair(1280u, 720u);
    vo.log = fake.lines.sink();
    std::unique_ptr<ViewerRun> v;
    VethPair::inside(veth.viewerNs, [&] {
        v = std::make_unique<ViewerRun>(vo);
        if (!v->start())
            v.reset();
    }).join();
    ASSERT_TRUE(v) << fake.lines.all();
    ASSERT_TRUE(waitUntil([&] { return v->viewer.frameCount() >= 1; })) << fake.lines.all();
    EXPECT_EQ(v->viewer.config().width, 1280u);
    EXPECT_EQ(v->viewer.config().height, 720u);

    {
        SCOPED_TRACE("the shared capture moves to another display: the own screen stays the picture");
        ASSERT_TRUE(waitUntil([&] { return fake.park.load(); })) << fake.lines.all();
        fake.display = shared + 1000;
        // The shared capture wakes too: the next tick says so, after it found the picture unchanged.
        fake.park = false;
        ASSERT_TRUE(waitUntil([&] { return fake.lines.has("the shared capture was woken"); }))
            << fake.lines.all();
        verbs->handleCableDisplay(true, 1, std::nullopt, "viewer-a", CableVerbs::ScreenAsk { 1280, 720, 60 });
        const auto again = fake.waitReply("viewer-a", 1);
        ASSERT_TRUE(again);
        EXPECT_EQ((*again)["key"], (*offer)["key"]) << "the same screen, the same offer: " << again->dump();
        fake.display = shared;
    }
    {
        SCOPED_TRACE("another size: a new screen in place of the first");
        verbs->handleCableDisplay(true, 1, std::nullopt, "viewer-a", CableVerbs::ScreenAsk { 1024, 768, 60 });
        const auto bigger = fake.waitReply("viewer-a", 2);
        ASSERT_TRUE(bigger && (*bigger)["on"] == true) << fake.lines.all();
        EXPECT_EQ((*bigger)["w"], 1024);
        EXPECT_NE((*bigger)["key"], (*offer)["key"]);
        EXPECT_TRUE(waitUntil([&] { return onScreen() == 2u && notesKept() == 1u; }))
            << "the first screen went with its picture: " << onScreen() << " displays";
        EXPECT_TRUE(waitUntil([&] { return v->ended.load(); }));
        v.reset();
        // The first screen's going leaves the new one on the X screen: its picture arrives.
        const auto now = verbs->currentServer();
        ASSERT_TRUE(now && now->onOwnScreen());
        const auto bounds = displays->bounds(now->displayID());
        ASSERT_TRUE(bounds);
        const auto fb = framebuffer(xorg.display());
        EXPECT_LE(bounds->x + bounds->width, fb.first) << "the screen lies outside the framebuffer";
        cable::CableViewer::Options next(veth.hostAddress, uint16_t((*bigger)["port"].get<int>()),
            *cable::CableKeys::secretFromHex((*bigger)["key"].get<std::string>()));
        next.bindInterface = "bridge0";
        next.offeredSize = std::make_pair(1024u, 768u);
        next.log = fake.lines.sink();
        VethPair::inside(veth.viewerNs, [&] {
            v = std::make_unique<ViewerRun>(next);
            if (!v->start())
                v.reset();
        }).join();
        ASSERT_TRUE(v) << fake.lines.all();
        EXPECT_TRUE(waitUntil([&] { return v->viewer.frameCount() >= 1; })) << fake.lines.all();
        EXPECT_EQ(v->viewer.config().width, 1024u);
        v.reset();
    }
    {
        SCOPED_TRACE("turned off: the screen goes and the X screen narrows back");
        verbs->handleCableDisplay(false, std::nullopt, std::nullopt, "viewer-a");
        const auto ended = fake.waitReply("viewer-a", 3);
        ASSERT_TRUE(ended);
        EXPECT_EQ((*ended)["message"], "the viewer turned it off");
        EXPECT_TRUE(waitUntil([&] { return onScreen() == 1u && notesKept() == 0u; })) << onScreen();
        EXPECT_EQ(framebuffer(xorg.display()), std::make_pair(1440, 900));
    }
    {
        SCOPED_TRACE("the leg closes while a screen is up");
        verbs->handleCableDisplay(true, 1, std::nullopt, "viewer-b", CableVerbs::ScreenAsk { 800, 600, 60 });
        ASSERT_TRUE(fake.waitReply("viewer-b", 0)) << fake.lines.all();
        EXPECT_EQ(onScreen(), 2u);
        verbs->close();
        EXPECT_TRUE(waitUntil([&] { return onScreen() == 1u && notesKept() == 0u; })) << onScreen();
    }
    verbs.reset();
}

TEST(CableVerbs, WhereXCannotWidenItsScreenTheSharedDisplayIsSentAndTheLogSaysWhy)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "network namespaces need root here";
    VethPair veth;
    if (!veth.ok)
        GTEST_SKIP() << "this machine does not allow network namespaces or veth pairs";
    kovra::test::XvfbServer xvfb(640, 480);
    ASSERT_TRUE(xvfb.ok());
    cable::CableDisplayServer::Facilities facilities = facilitiesOn(xvfb.display());
    QTemporaryDir notes;
    facilities.screenRecords = notes.path().toStdString();
    FakeLeg fake;
    fake.display = facilities.capture->mainDisplayId();
    std::shared_ptr<CableVerbs> verbs;
    VethPair::inside(veth.hostNs, [&] {
        verbs = CableVerbs::create(fake.leg("cable", "ws://" + veth.hostAddress + ":7890", facilities));
    }).join();
    ASSERT_TRUE(verbs);
    verbs->handleCableDisplay(true, 1, std::nullopt, "viewer-a", CableVerbs::ScreenAsk { 1280, 720, 60 });
    const auto offer = fake.waitReply("viewer-a", 0);
    ASSERT_TRUE(offer && (*offer)["on"] == true) << fake.lines.all();
    EXPECT_EQ((*offer)["w"], 640);
    EXPECT_EQ((*offer)["h"], 480);
    EXPECT_TRUE(
        fake.lines.has("cableDisplay: no screen of its own at 1280x720 for viewer-a (the private virtual "
                       "display classes are not in this OS); sending display "
            + std::to_string(fake.display.load()) + " instead"))
        << fake.lines.all();
    const auto server = verbs->currentServer();
    ASSERT_TRUE(server);
    EXPECT_FALSE(server->onOwnScreen());
    // The shared display it fell back to is watched as ever: it ends when the capture moves.
    fake.display = fake.display + 1000;
    const auto changed = fake.waitReply("viewer-a", 1);
    ASSERT_TRUE(changed);
    EXPECT_EQ((*changed)["message"], "the display changed");
    verbs.reset();
}
