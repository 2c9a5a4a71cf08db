// The person who comes back to a host whose screen a Mac viewer's fit reshaped: kovra-desktop hosts
// on a nested Xephyr (its own pointer and keyboard are real devices, not XTEST, fed through its
// window on an outer Xvfb), a viewer on the real media server asks for More Space, and a move of
// the host's own pointer shows the welcome-back card, top right, without taking the focus from
// the window the person was in; "Put my screen back", clicked with the same pointer, puts the
// screen back and ends the viewing session. A key instead puts the screen back at once and shows
// the notice, which closes by itself; the viewer stays. KOVRA_TEST_GRAB_DIR keeps grabs of both. Skipped
// where Xephyr or xdotool is not installed.
#include "host_role_fixture.h"
#include "support/desktop_road.h"
#include "support/xephyr_server.h"

namespace {

using namespace host_role;

std::optional<std::string> hostXdotool(const std::string& display, const std::vector<std::string>& args)
{
    QStringList arguments;
    for (const auto& a : args)
        arguments << QString::fromStdString(a);
    return kovra::test::xdotool(display, arguments);
}

/// The card's frame on the host's screen (x, y, width, height), read from the X server.
std::optional<QRect> cardFrame(const std::string& display)
{
    const auto ids = hostXdotool(display, { "search", "--onlyvisible", "--classname", "kovra-desktop" });
    if (!ids)
        return std::nullopt;
    for (const QString& id : QString::fromStdString(*ids).split('\n', Qt::SkipEmptyParts)) {
        const auto geometry = hostXdotool(display, { "getwindowgeometry", "--shell", id.toStdString() });
        if (!geometry)
            continue;
        std::map<std::string, int> v;
        for (const QString& line : QString::fromStdString(*geometry).split('\n')) {
            const auto kv = line.split('=');
            if (kv.size() == 2)
                v[kv[0].toStdString()] = kv[1].toInt();
        }
        // The card is 300 points wide; the tray's and other windows are not.
        if (v["WIDTH"] == 300)
            return QRect(v["X"], v["Y"], v["WIDTH"], v["HEIGHT"]);
    }
    return std::nullopt;
}

class HostFitReturnTest : public HostRoleTest {
protected:
    static constexpr int kW = 800, kH = 600;
    static void SetUpTestSuite()
    {
        if (std::system("command -v Xephyr >/dev/null && command -v xdotool >/dev/null") == 0) {
            xephyr_ = new kovra::test::XephyrServer(kW, kH);
            if (xephyr_->ok())
                hostDisplay_ = xephyr_->display();
        }
        HostRoleTest::SetUpTestSuite();
        kovra::platform::Defaults::standard().setString("host.virtualDisplays", "sim");
        if (!hostDisplay_.empty()) {
            // The window the person was working in before they left.
            kovra::platform::ProcessSpec job;
            job.program = KOVRA_TEST_WINDOW_PATH;
            job.arguments = { "--title", "Notes", "--size", "300x200", "--no-pattern" };
            job.environment = kovra::platform::currentEnvironment();
            (*job.environment)["DISPLAY"] = hostDisplay_;
            (*job.environment)["QT_QPA_PLATFORM"] = "xcb";
            job.dieWithParent = true;
            window_ = kovra::platform::ChildProcess::start(job).release();
        }
        startHost();
    }
    static void TearDownTestSuite()
    {
        HostRoleTest::TearDownTestSuite();
        delete window_;
        window_ = nullptr;
        hostDisplay_.clear();
        delete xephyr_;
        xephyr_ = nullptr;
    }
    void SetUp() override
    {
        if (!xephyr_ || !xephyr_->ok())
            GTEST_SKIP() << "needs Xephyr and xdotool";
        HostRoleTest::SetUp();
    }
    static bool logged(const std::string& text, std::chrono::milliseconds limit = 20s)
    {
        return pumpUntil([&] { return hostOutput().find(text) != std::string::npos; }, limit);
    }
    /// The person's hand on the host's own mouse: the outer display's pointer over Xephyr's window.
    static bool hand(const std::vector<std::string>& args)
    {
        return hostXdotool(xephyr_->hostDisplay(), args).has_value();
    }
    /// With KOVRA_TEST_GRAB_DIR set, the host's screen is saved there as <name>.png.
    static void grab(const std::string& name)
    {
        const char* dir = std::getenv("KOVRA_TEST_GRAB_DIR");
        if (!dir)
            return;
        const std::string file = std::string(dir) + "/" + name + ".png";
        if (std::system(("import -display " + hostDisplay_ + " -window root " + file).c_str()) == 0)
            std::printf("[ grab     ] %s\n", file.c_str());
    }

    inline static kovra::test::XephyrServer* xephyr_ = nullptr;
    inline static kovra::platform::ChildProcess* window_ = nullptr;
};

TEST_F(HostFitReturnTest, AMoveOfTheHostsOwnPointerShowsTheCardAndItsButtonPutsTheScreenBack)
{
    waitUntilHostServes();
    const auto notes
        = hostXdotool(hostDisplay_, { "search", "--sync", "--onlyvisible", "--name", "^Notes$" });
    ASSERT_TRUE(notes) << "the person's window is up";
    ASSERT_TRUE(hostXdotool(hostDisplay_, { "windowfocus", "--sync", *notes }));
    joinViewer();
    ASSERT_TRUE(viewer_);
    ASSERT_TRUE(takeFloor(*viewer_)) << hostOutput();
    send(*viewer_,
        { { "t", "fitScreen" }, { "pxW", 1600 }, { "pxH", 1000 }, { "scale", 2 }, { "disp", "main" },
            { "dispName", "Studio Display" }, { "dev", "ABCD" } });
    ASSERT_TRUE(logged("fitScreen: built the ")) << hostOutput();

    // Input right after the build is not the person's return: ten seconds later a move of the
    // host's own pointer asks first.
    pumpUntil([] { return false; }, 11s);
    ASSERT_TRUE(hand({ "mousemove", "200", "200" }));
    ASSERT_TRUE(hand({ "mousemove", "260", "240" }));
    ASSERT_TRUE(logged("fitScreen: welcome-back prompt shown", 10s)) << hostOutput();
    std::optional<QRect> card;
    ASSERT_TRUE(pumpUntil([&] { return (card = cardFrame(hostDisplay_)).has_value(); }, 5s));
    EXPECT_EQ(card->right() + 1, kW - 20) << "20 points in from the right";
    EXPECT_EQ(card->top(), 12) << "12 below the top";
    EXPECT_EQ(hostXdotool(hostDisplay_, { "getwindowfocus" }), notes) << "the card takes no focus";
    grab("fit-return-prompt");

    // "Put my screen back", clicked with the host's own pointer (Xephyr's window sits at 0,0).
    const int x = card->right() - 50, y = card->bottom() - 25;
    ASSERT_TRUE(hand({ "mousemove", std::to_string(x), std::to_string(y), "click", "1" }));
    EXPECT_TRUE(logged("the person at this computer chose Put my screen back", 10s)) << hostOutput();
    EXPECT_TRUE(logged("put back the ", 20s)) << hostOutput();
    EXPECT_TRUE(pumpUntil([&] { return !cardFrame(hostDisplay_); }, 5s)) << "the card closed";
    EXPECT_TRUE(logged("viewing devices: disconnect lan-viewer", 10s)) << "the viewing session ended";
}

TEST_F(HostFitReturnTest, AKeyAtTheHostPutsTheScreenBackAtOnceAndNoNoticeSaysDisplaysCameBack)
{
    waitUntilHostServes();
    const auto notes
        = hostXdotool(hostDisplay_, { "search", "--sync", "--onlyvisible", "--name", "^Notes$" });
    ASSERT_TRUE(notes);
    ASSERT_TRUE(hostXdotool(hostDisplay_, { "windowfocus", "--sync", *notes }));
    const size_t from = hostOutput().size();
    const auto loggedSince = [&](const std::string& text, std::chrono::milliseconds limit) {
        return pumpUntil([&] { return hostOutput().find(text, from) != std::string::npos; }, limit);
    };
    joinViewer();
    ASSERT_TRUE(viewer_);
    ASSERT_TRUE(takeFloor(*viewer_)) << hostOutput();
    send(*viewer_,
        { { "t", "fitScreen" }, { "pxW", 1600 }, { "pxH", 1000 }, { "scale", 2 }, { "disp", "main" },
            { "dispName", "Studio Display" }, { "dev", "ABCD" } });
    ASSERT_TRUE(loggedSince("fitScreen: built the ", 20s)) << hostOutput();
    pumpUntil([] { return false; }, 11s);
    // A key at the host's own keyboard (Xephyr's window has the outer display's focus).
    ASSERT_TRUE(hand({ "mousemove", "400", "300" }));
    ASSERT_TRUE(hand({ "key", "shift" }));
    EXPECT_TRUE(loggedSince("put back the ", 10s)) << hostOutput();
    // This host's fit lives on the simulated display layer: none of its displays went, so a
    // "your displays are back" notice would say something untrue.
    ASSERT_TRUE(loggedSince("no display changed, so no displays-are-back notice", 10s)) << hostOutput();
    EXPECT_FALSE(pumpUntil([&] { return cardFrame(hostDisplay_).has_value(); }, 3s)) << "a notice showed";
    EXPECT_EQ(hostOutput().find("welcome-back notice shown", from), std::string::npos) << hostOutput();
    EXPECT_EQ(hostXdotool(hostDisplay_, { "getwindowfocus" }), notes) << "the person's window keeps the focus";
    EXPECT_EQ(hostOutput().find("viewer left: lan-viewer", from), std::string::npos)
        << "the viewing device stays connected";
}

} // namespace
