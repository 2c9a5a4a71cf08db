// The host screen over the simulated virtual displays: when the capture gets a stand-in screen,
// what a screen change does to it, the debounced display re-send and the display keep-alive.
#include "app/host/display_keepalive.h"
#include "app/host/headless_display.h"
#include "app/host/host_controller.h"
#include "app/host/virtual_display_bridge.h"
#include "platform/sim/sim_permissions.h"
#include "platform/sim/sim_power.h"
#include "platform/virtual_displays.h"
#include "support/async_wait.h"
#include "support/temp_home.h"

#include <gtest/gtest.h>

using kovra::HeadlessDisplay;
using kovra::HostController;
using kovra::OnlineDisplay;
using namespace std::chrono_literals;

namespace {

class DisplayListLeg : public kovra::HostLeg {
public:
    QCoro::Task<> shutdown() override { co_return; }
    QCoro::Task<> leaveRoomForQuit() override { co_return; }
    void resendDisplays(const std::string& reason) override { resent.push_back(reason); }
    std::vector<std::string> resent;
};

struct ScreenFixture : ::testing::Test {
    kovra::test::TempHome home;
    std::filesystem::path root { home.path().toStdString() };
    kovra::platform::Defaults defaults { root / "config" / "KovraDesktop.ini" };
    std::shared_ptr<kovra::platform::SimVirtualDisplays> virtualDisplays
        = std::make_shared<kovra::platform::SimVirtualDisplays>();
    std::shared_ptr<kovra::platform::SimPower> power = std::make_shared<kovra::platform::SimPower>();
    std::vector<std::string> lines;

    // The machine the rules read; the bridge's own display is listed as ours.
    std::optional<std::vector<OnlineDisplay>> online = std::vector<OnlineDisplay> {};
    bool lidClosed = false;
    bool laptop = false;

    void SetUp() override { kovra::VirtualDisplayBridge::useBackend(virtualDisplays); }
    void TearDown() override { kovra::VirtualDisplayBridge::useBackend(nullptr); }

    HostController::Services services()
    {
        HostController::Services s { defaults };
        s.log = [this](const std::string& line) { lines.push_back(line); };
        s.quitLog = s.log;
        s.permissions = std::make_shared<kovra::platform::SimPermissions>();
        s.deviceId = "0123456789ab";
        s.power = power;
        HeadlessDisplay::Machine machine;
        machine.onlineDisplays = [this]() -> std::optional<std::vector<OnlineDisplay>> {
            if (!online)
                return std::nullopt;
            auto list = *online;
            if (const auto ours = kovra_virtual_display_current())
                list.push_back({ ours, false, false, true });
            return list;
        };
        machine.clamshellClosed = [this] { return lidClosed; };
        machine.isLaptop = [this] { return laptop; };
        machine.ownPoints = [] { return kovra::ViewerDisplay::Points { 1280, 800 }; };
        s.headless = std::make_shared<HeadlessDisplay>(machine, defaults, s.log);
        s.timings.displaysResendDelay = 30ms;
        s.timings.keepaliveTick = 20ms;
        return s;
    }
    bool logged(const std::string& fragment) const
    {
        return std::any_of(lines.begin(), lines.end(),
            [&](const std::string& l) { return l.find(fragment) != std::string::npos; });
    }
};

TEST_F(ScreenFixture, CaptureGetsAStandInOnlyWhenNothingShowableIsOnline)
{
    const OnlineDisplay monitor { 7, false, false, false };
    const OnlineDisplay panel { 8, true, false, false };
    const OnlineDisplay placeholder { 9, false, true, false };
    struct Case {
        const char* what;
        std::optional<std::vector<OnlineDisplay>> online;
        bool lidClosed = false;
        bool laptop = false;
        bool publishing = true;
        bool shareable = true;
        bool substituteLive = false;
        bool made = false;
        bool permanent = false;
    };
    const Case cases[] = {
        { "a monitor is attached", std::vector { monitor }, false, false, true, true, false, false },
        { "the open lid's panel shows", std::vector { panel }, false, true, true, true, false, false },
        { "display list unreadable", std::nullopt, false, false, true, true, false, false },
        { "not hosting", std::vector<OnlineDisplay> {}, false, false, false, true, false, false },
        { "not shareable", std::vector<OnlineDisplay> {}, false, false, true, false, false, false },
        { "a stand-in is already up", std::vector<OnlineDisplay> {}, false, false, true, true, true, false },
        { "a desktop with nothing attached gets the permanent screen", std::vector { placeholder }, false,
            false, true, true, false, true, true },
        { "a laptop with its lid closed gets an ordinary stand-in", std::vector { panel }, true, true, true,
            true, false, true, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kovra::VirtualDisplayBridge::useBackend(virtualDisplays);
        online = c.online;
        lidClosed = c.lidClosed;
        laptop = c.laptop;
        defaults.setBool("hostmode.shareable", c.shareable);
        HostController host(services());
        host.setPublishing(c.publishing);
        if (c.substituteLive)
            host.headless()->ensure(1280, 720, 60, true, false);
        const auto before = virtualDisplays->displays().size();
        EXPECT_EQ(host.makeScreenForCapture(), c.made);
        EXPECT_EQ(virtualDisplays->displays().size(), before + (c.made ? 1 : 0));
        if (c.made) {
            EXPECT_NE(host.virtualDisplayID(), 0u);
            EXPECT_EQ(host.virtualDisplayID(), host.headless()->active);
            EXPECT_EQ(host.headless()->permanent, c.permanent);
            EXPECT_TRUE(
                logged("none showable) → stand-in screen " + std::to_string(host.virtualDisplayID())));
            // The permanent screen's line gives the ceiling the live display was made with.
            if (c.permanent) {
                EXPECT_EQ(kovra_virtual_display_ceiling(), HeadlessDisplay::kPermanentCeiling);
                EXPECT_TRUE(logged(" pt, ceiling " + std::to_string(kovra_virtual_display_ceiling()) + " px;"));
            }
        }
    }
}

TEST_F(ScreenFixture, ScreenChangesRemoveTheStandInForARealScreenAndBringThePermanentOneBack)
{
    auto s = services();
    HostController host(s);
    auto leg = std::make_shared<DisplayListLeg>();
    host.setLanLeg(leg);
    host.setPublishing(true);
    ASSERT_TRUE(host.makeScreenForCapture());
    const std::uint32_t permanentID = host.virtualDisplayID();
    ASSERT_TRUE(host.headless()->permanent);

    // A monitor arrives: the stand-in goes, and one display list is sent with the last reason.
    online = std::vector<OnlineDisplay> { { 7, false, false, false } };
    host.screensChanged();
    EXPECT_TRUE(logged("hostmode: a real screen is back — virtual display removed (verified)"));
    EXPECT_EQ(host.virtualDisplayID(), 0u);
    EXPECT_EQ(host.headless()->active, 0u);
    EXPECT_TRUE(virtualDisplays->displays().empty());
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return !leg->resent.empty(); }, 2s));
    kovra::test::pumpUntil([] { return false; }, 100ms);
    EXPECT_EQ(leg->resent, std::vector<std::string> { "the stand-in screen was removed" });

    // The monitor leaves again: the permanent screen is made anew.
    online = std::vector<OnlineDisplay> {};
    host.screensChanged();
    EXPECT_NE(host.virtualDisplayID(), 0u);
    EXPECT_NE(host.virtualDisplayID(), permanentID);
    EXPECT_TRUE(logged("made after this computer's screens changed"));

    // An isolated screen stays whatever is attached; a plain one gives way.
    ASSERT_TRUE(host.headless()->destroy());
    online = std::vector<OnlineDisplay> { { 7, false, false, false } };
    ASSERT_NE(host.headless()->ensure(1280, 720, 60, true, false), 0u);
    EXPECT_FALSE(host.headless()->reconcile(true));
    EXPECT_NE(host.headless()->active, 0u);
    EXPECT_TRUE(host.headless()->reconcile(false));
    EXPECT_EQ(host.headless()->active, 0u);
}

TEST_F(ScreenFixture, StopKeepsThePermanentScreenAndDropsAnOrdinaryOne)
{
    for (const bool laptopMachine : { false, true }) {
        SCOPED_TRACE(laptopMachine ? "laptop" : "desktop");
        virtualDisplays = std::make_shared<kovra::platform::SimVirtualDisplays>();
        kovra::VirtualDisplayBridge::useBackend(virtualDisplays);
        laptop = laptopMachine;
        HostController host(services());
        host.setPublishing(true);
        ASSERT_TRUE(host.makeScreenForCapture());
        host.stop();
        EXPECT_EQ(host.virtualDisplayID(), 0u);
        EXPECT_EQ(virtualDisplays->displays().size(), laptopMachine ? 0u : 1u);
    }
}

TEST_F(ScreenFixture, KeepaliveHoldsOneAssertionFromTheFirstViewerToTheLast)
{
    HostController host(services());
    host.setViewers(2);
    host.setViewers(1); // still viewed: no second start
    EXPECT_TRUE(host.displayKeepalive().running());
    const auto first = host.displayKeepalive().assertionID();
    EXPECT_NE(first, 0u);
    const int declared = power->declarations();
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return power->declarations() >= declared + 2; }, 2s));
    EXPECT_EQ(power->heldCount(), 1u); // renewed, never piled up
    EXPECT_EQ(std::count(lines.begin(), lines.end(),
                  "display keepalive: waking the screen and holding off the screen saver every 0s while a "
                  "viewer is "
                  "connected"),
        1);
    host.setViewers(0);
    EXPECT_FALSE(host.displayKeepalive().running());
    EXPECT_EQ(power->heldCount(), 0u);
    EXPECT_TRUE(logged(
        "display keepalive: stopped (no viewer); the screen saver and display sleep are allowed again"));
}

TEST(UserActivityAssertion, ARefusedRenewalFallsBackToOneFreshAssertion)
{
    struct Case {
        const char* what;
        bool holdFirst;
        int failures;
        bool expectHeld;
    };
    const Case cases[] = {
        { "fresh declaration", false, 0, true },
        { "renewal", true, 0, true },
        { "refused renewal, fresh one granted", true, 1, true },
        { "refused renewal and fresh one", true, 2, false },
        { "refused without an old id", false, 1, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        kovra::platform::SimPower power;
        kovra::platform::PowerAssertionId old = 0;
        if (c.holdFirst)
            old = kovra::UserActivityAssertion::declare(power, "test", 0);
        power.failDeclarations(c.failures, kovra::platform::powerNotAvailable);
        const auto id = kovra::UserActivityAssertion::declare(power, "test", old);
        EXPECT_EQ(id != 0, c.expectHeld);
        EXPECT_EQ(power.heldCount(), c.expectHeld ? 1u : 0u); // the old id never lingers
    }
}

} // namespace
