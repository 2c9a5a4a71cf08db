// Screen capture sources: the window choice and order, the constructors from bare identifiers, and the
// listings over the simulated desktop and over a real X server (Xvfb).

#include "parlane/support/parlane_error.h"
#include "parlane/track/capturers/macos_screen_capture_source.h"
#include "parlane/track/capturers/screen_capture_source_policy.h"
#include "platform/sim/sim_screen_capture.h"
#include "support/xvfb_server.h"
#include "support/async_wait.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <unistd.h>
#include <xcb/xcb.h>

using namespace parlane;
using kovra::platform::CaptureRect;
using kovra::platform::DisplayInfo;
using kovra::platform::RunningApplicationInfo;
using kovra::platform::SimScreenCapture;
using kovra::platform::WindowInfo;

namespace {

WindowInfo window(uint32_t id, std::optional<std::string> app, CaptureRect frame = { 0, 0, 400, 300 },
    int64_t layer = 0, std::string appName = {})
{
    WindowInfo w;
    w.windowId = id;
    w.frame = frame;
    w.windowLayer = layer;
    w.isOnScreen = true;
    if (app)
        w.owningApplication
            = RunningApplicationInfo { int32_t(1000 + id), *app, appName.empty() ? *app : appName };
    return w;
}

std::vector<uint32_t> ids(const std::vector<WindowInfo>& windows)
{
    std::vector<uint32_t> out;
    for (const auto& w : windows)
        out.push_back(w.windowId);
    return out;
}

} // namespace

TEST(ScreenCaptureSourcePolicy, KeepsOwnedLayerZeroWindowsOfAtLeast100Points)
{
    const double nan = std::nan("");
    struct Case {
        const char* name;
        WindowInfo window;
        bool listed;
    };
    const Case cases[] = {
        { "ordinary", window(1, "a.app"), true },
        { "exactly 100 x 100", window(2, "a.app", { 0, 0, 100, 100 }), true },
        { "99 wide", window(3, "a.app", { 0, 0, 99, 400 }), false },
        { "99 high", window(4, "a.app", { 0, 0, 400, 99.9 }), false },
        { "width not a number", window(5, "a.app", { 0, 0, nan, 400 }), false },
        { "layer 3", window(6, "a.app", { 0, 0, 400, 400 }, 3), false },
        { "layer -1", window(7, "a.app", { 0, 0, 400, 400 }, -1), false },
        { "no owner", window(8, std::nullopt), false },
    };
    for (const auto& c : cases) {
        const auto kept = shareableWindows({ c.window }, true, std::nullopt);
        EXPECT_EQ(kept.size(), c.listed ? 1u : 0u) << c.name;
    }
}

TEST(ScreenCaptureSourcePolicy, LeavesOutThisApplicationUnlessIncluded)
{
    const std::vector<WindowInfo> windows { window(1, "me"), window(2, "other"), window(3, std::nullopt) };
    EXPECT_EQ(ids(shareableWindows(windows, false, "me")), (std::vector<uint32_t> { 2 }));
    EXPECT_EQ(ids(shareableWindows(windows, true, "me")), (std::vector<uint32_t> { 1, 2 }));

    // Without a bundle identifier of our own, an ownerless window counts as ours; owned ones do not.
    EXPECT_TRUE(isCurrentApplicationWindow(std::nullopt, std::nullopt));
    EXPECT_FALSE(isCurrentApplicationWindow("me", std::nullopt));
    EXPECT_FALSE(isCurrentApplicationWindow(std::nullopt, "me"));
    EXPECT_TRUE(isCurrentApplicationWindow("me", "me"));
    EXPECT_FALSE(isCurrentApplicationWindow("me", "Me"));
}

TEST(ScreenCaptureSourcePolicy, SortsByApplicationNameByScalarValueStably)
{
    const std::vector<WindowInfo> windows {
        window(1, "s1", {}, 0, "Safari"),
        window(2, "m1", {}, 0, "mail"),
        window(3, "m2", {}, 0, "Mail"),
        window(4, "s2", {}, 0, "Safari"),
        window(5, "n", {}, 0, "Ma"),
    };
    std::vector<WindowInfo> sized;
    for (auto w : windows) {
        w.frame = { 0, 0, 200, 200 };
        sized.push_back(w);
    }
    // Upper case before lower case, a prefix first, equal names keep the snapshot's order.
    EXPECT_EQ(ids(shareableWindows(sized, true, std::nullopt)), (std::vector<uint32_t> { 5, 3, 1, 4, 2 }));

    // A decomposed "é" sorts as the composed one.
    EXPECT_FALSE(applicationNameLess("\xc3\xa9", "e\xcc\x81"));
    EXPECT_FALSE(applicationNameLess("e\xcc\x81", "\xc3\xa9"));
    EXPECT_TRUE(applicationNameLess("z", "\xc3\xa9"));
}

class SimSourcesTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_ = std::make_shared<SimScreenCapture>();
        sim_->setDisplays({ DisplayInfo { 7, 1280, 720, { 1920, 0, 1280, 720 }, "side" },
                              DisplayInfo { 3, 1920, 1080, { 0, 0, 1920, 1080 }, "main" } },
            3);
        sim_->setCurrentApplicationIdentifier("kovra-desktop");
        sim_->setWindows({ window(10, "kovra-desktop", { 0, 0, 500, 500 }, 0, "Kovra"),
            window(11, "zed", { 10, 10, 300, 200 }, 0, "Zed"),
            window(12, "term", { 10, 10, 300, 200 }, 0, "Terminal"),
            window(13, "tiny", { 10, 10, 50, 50 }, 0, "Tiny") });
    }
    std::shared_ptr<SimScreenCapture> sim_;
};

TEST_F(SimSourcesTest, ListsDisplaysBeforeWindowsAndCarriesTheSnapshot)
{
    const auto all
        = test::waitFor(MacOSScreenCaptureListing::sources(MacOSScreenShareSourceType::any, false, sim_));
    ASSERT_EQ(all.size(), 4u);
    auto first = std::dynamic_pointer_cast<MacOSDisplay>(all[0]);
    auto second = std::dynamic_pointer_cast<MacOSDisplay>(all[1]);
    ASSERT_TRUE(first && second);
    EXPECT_EQ(first->displayID, 7u);
    EXPECT_EQ(first->frame, (CaptureRect { 1920, 0, 1280, 720 }));
    ASSERT_TRUE(first->nativeType && first->scContent);
    EXPECT_EQ(first->scContent, second->scContent);
    EXPECT_EQ(first->scContent->windows.size(), 4u);
    auto w0 = std::dynamic_pointer_cast<MacOSWindow>(all[2]);
    auto w1 = std::dynamic_pointer_cast<MacOSWindow>(all[3]);
    ASSERT_TRUE(w0 && w1);
    EXPECT_EQ(w0->windowID, 12u); // Terminal before Zed; our own and the tiny window left out
    EXPECT_EQ(w1->windowID, 11u);
    ASSERT_TRUE(w0->owningApplication);
    EXPECT_EQ(w0->owningApplication->applicationName, "Terminal");
    EXPECT_TRUE(w0->owningApplication->nativeType.has_value());
    EXPECT_TRUE(w0->nativeType.has_value());
    EXPECT_FALSE(w0->isCurrentApplication());

    const auto withOwn
        = test::waitFor(MacOSScreenCaptureListing::sources(MacOSScreenShareSourceType::window, true, sim_));
    ASSERT_EQ(withOwn.size(), 3u);
    auto own = std::dynamic_pointer_cast<MacOSWindow>(withOwn[0]);
    ASSERT_TRUE(own);
    EXPECT_EQ(own->windowID, 10u);
    EXPECT_TRUE(own->isCurrentApplication());

    const auto windows = test::waitFor(MacOSScreenCaptureListing::windowSources(sim_));
    EXPECT_EQ(windows.size(), 2u);
    const auto displays = test::waitFor(MacOSScreenCaptureListing::displaySources(sim_));
    EXPECT_EQ(displays.size(), 2u);
}

TEST_F(SimSourcesTest, MainDisplayIsFoundByIdentifierAndMissingOneFails)
{
    const auto main = test::waitFor(MacOSScreenCaptureListing::mainDisplaySource(sim_));
    ASSERT_TRUE(main);
    EXPECT_EQ(main->displayID, 3u);
    EXPECT_EQ(main->width, 1920);

    sim_->setDisplays({ DisplayInfo { 7, 1280, 720, { 0, 0, 1280, 720 }, "side" } }, 99);
    try {
        test::waitFor(MacOSScreenCaptureListing::mainDisplaySource(sim_));
        FAIL() << "expected an error";
    } catch (const ParlaneError& e) {
        EXPECT_EQ(e.type(), ParlaneErrorType::invalidState);
        EXPECT_EQ(e.message(), "Main display source not found");
    }
}

TEST_F(SimSourcesTest, ListingFailureIsPassedOnUnchanged)
{
    using kovra::platform::CaptureError;
    sim_->failShareableContent(CaptureError(CaptureError::Kind::unsupportedHere, "no permission"));
    try {
        test::waitFor(MacOSScreenCaptureListing::displaySources(sim_));
        FAIL() << "expected an error";
    } catch (const CaptureError& e) {
        EXPECT_EQ(e.kind(), CaptureError::Kind::unsupportedHere);
    }
    std::exception_ptr reported;
    bool called = false;
    MacOSScreenCaptureListing::sourcesWith(
        MacOSScreenShareSourceType::any, false,
        [&](MacOSScreenCaptureListing::SourceList list, std::exception_ptr error) {
            called = true;
            reported = error;
            EXPECT_TRUE(list.empty());
        },
        sim_);
    EXPECT_FALSE(called); // later, never inline
    ASSERT_TRUE(test::pumpUntil([&] { return called; }));
    EXPECT_TRUE(reported);
}

TEST_F(SimSourcesTest, SourcesFromBareIdentifiersCarryNoNativeObject)
{
    const MacOSDisplay display(3, *sim_);
    EXPECT_EQ(display.width, 1920);
    EXPECT_EQ(display.height, 1080);
    EXPECT_EQ(display.frame, (CaptureRect { 0, 0, 1920, 1080 }));
    EXPECT_FALSE(display.nativeType);
    EXPECT_FALSE(display.scContent);

    const MacOSDisplay unknown(42, *sim_);
    EXPECT_EQ(unknown.width, 0);

    auto described = MacOSWindow::from(11, *sim_);
    ASSERT_TRUE(described);
    EXPECT_EQ(described->frame, (CaptureRect { 10, 10, 300, 200 }));
    EXPECT_FALSE(described->nativeType);
    EXPECT_EQ(described->title, std::nullopt);
    EXPECT_EQ(described->windowLayer, 0);
    EXPECT_EQ(MacOSWindow::from(9999, *sim_), nullptr);

    EXPECT_EQ(MacOSRunningApplication::from(std::nullopt, *sim_), nullptr);
    EXPECT_EQ(MacOSRunningApplication::from(std::optional<int32_t>(424242), *sim_), nullptr);
    EXPECT_EQ(MacOSRunningApplication::from(std::optional<RunningApplicationInfo>()), nullptr);

    EXPECT_EQ(macOSScreenShareSourceTypeFromRaw(2), MacOSScreenShareSourceType::window);
    EXPECT_EQ(macOSScreenShareSourceTypeFromRaw(3), std::nullopt);
    EXPECT_EQ(macOSScreenShareSourceTypeFromRaw(-1), std::nullopt);
}

// The listing over a real X server: windows of this process are ours, others are listed.
TEST(X11SourcesTest, ListsXvfbDisplayAndWindowsOfOtherApplications)
{
    kovra::test::XvfbServer server(800, 600);
    if (!server.ok())
        GTEST_SKIP() << "Xvfb did not start";
    std::shared_ptr<kovra::platform::ScreenCapture> facility
        = kovra::platform::makeScreenCapture(kovra::platform::ScreenCaptureBackend::x11, server.display());

    xcb_connection_t* c = xcb_connect(server.display().c_str(), nullptr);
    ASSERT_FALSE(xcb_connection_has_error(c));
    xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
    auto makeWindow = [&](int w, int h, const std::string& wmClass, std::optional<uint32_t> pid) {
        const xcb_window_t id = xcb_generate_id(c);
        xcb_create_window(c, XCB_COPY_FROM_PARENT, id, screen->root, 10, 10, uint16_t(w), uint16_t(h), 0,
            XCB_WINDOW_CLASS_INPUT_OUTPUT, screen->root_visual, 0, nullptr);
        xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, XCB_ATOM_WM_CLASS, XCB_ATOM_STRING, 8,
            uint32_t(wmClass.size()), wmClass.data());
        if (pid) {
            auto* reply = xcb_intern_atom_reply(c, xcb_intern_atom(c, 0, 11, "_NET_WM_PID"), nullptr);
            xcb_change_property(c, XCB_PROP_MODE_REPLACE, id, reply->atom, XCB_ATOM_CARDINAL, 32, 1, &*pid);
            free(reply);
        }
        xcb_map_window(c, id);
        return id;
    };
    const xcb_window_t own = makeWindow(300, 200, std::string("own\0Own\0", 8), uint32_t(getpid()));
    const xcb_window_t other = makeWindow(300, 200, std::string("editor\0Editor\0", 14), std::nullopt);
    makeWindow(50, 50, std::string("small\0Small\0", 12), std::nullopt);
    free(xcb_get_input_focus_reply(c, xcb_get_input_focus(c), nullptr));

    const auto main = test::waitFor(MacOSScreenCaptureListing::mainDisplaySource(facility));
    ASSERT_TRUE(main);
    EXPECT_EQ(main->width, 800);
    EXPECT_EQ(main->height, 600);

    const auto windows = test::waitFor(MacOSScreenCaptureListing::windowSources(facility));
    ASSERT_EQ(windows.size(), 1u);
    EXPECT_EQ(windows[0]->windowID, other);

    const auto withOwn = test::waitFor(
        MacOSScreenCaptureListing::sources(MacOSScreenShareSourceType::window, true, facility));
    std::vector<uint32_t> listed;
    for (const auto& s : withOwn)
        listed.push_back(std::dynamic_pointer_cast<MacOSWindow>(s)->windowID);
    EXPECT_EQ(listed, (std::vector<uint32_t> { other, own })); // "Editor" before "Own"

    auto byId = MacOSWindow::from(own, *facility);
    ASSERT_TRUE(byId);
    ASSERT_TRUE(byId->owningApplication);
    EXPECT_EQ(byId->owningApplication->processID, getpid());
    EXPECT_TRUE(byId->isCurrentApplication());
    xcb_disconnect(c);
}
