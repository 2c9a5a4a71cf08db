// The cable virtual display on X servers: on Xorg with the dummy driver (room to widen its screen)
// a display of the asked size comes up, settles and is listed with the cable's numbers beside the
// real output, a second one replaces it, a size the server cannot hold is refused with its
// reason and leaves the display up, and destroy takes it away; an Xvfb without room makes none
// and says why; the description a made display gets; a display whose run was killed stays on the
// X screen until the next launch's heal takes it off.
#include "cable/cable_virtual_display.h"
#include "platform/displays.h"
#include "support/xorg_dummy_server.h"
#include "support/xvfb_server.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <algorithm>
#include <csignal>
#include <fstream>
#include <sys/wait.h>
#include <unistd.h>
#include <xcb/xcb.h>

using kovra::cable::CableVirtualDisplay;

namespace {

std::vector<uint32_t> listed(const std::string& server)
{
    return kovra::platform::makeDisplays(kovra::platform::DisplaysBackend::x11, server)->activeDisplays();
}

/// The X screen's size as "WxH", read on a connection of its own.
std::string screenSize(const std::string& server)
{
    xcb_connection_t* c = xcb_connect(server.c_str(), nullptr);
    std::string size = "(no server)";
    if (!xcb_connection_has_error(c)) {
        const xcb_screen_t* screen = xcb_setup_roots_iterator(xcb_get_setup(c)).data;
        if (auto* g = xcb_get_geometry_reply(c, xcb_get_geometry(c, screen->root), nullptr)) {
            size = std::to_string(g->width) + "x" + std::to_string(g->height);
            std::free(g);
        }
    }
    xcb_disconnect(c);
    return size;
}

std::vector<std::string> notesIn(const QTemporaryDir& folder)
{
    std::vector<std::string> names;
    for (const auto& entry : std::filesystem::directory_iterator(folder.path().toStdString()))
        names.push_back(entry.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
}

} // namespace

TEST(CableVirtualDisplay, AServerWithRoomMakesListsReplacesAndTakesItDown)
{
    kovra::test::XorgDummyServer xorg;
    std::printf("[ where    ] the cable display runs on %s\n", xorg.where().c_str());
    if (!xorg.ok())
        GTEST_SKIP() << "no Xorg with the dummy driver here";
    ASSERT_TRUE(CableVirtualDisplay::available(xorg.display()));
    const auto before = listed(xorg.display());
    ASSERT_EQ(before.size(), 1u);

    CableVirtualDisplay vd(xorg.display());
    EXPECT_FALSE(vd.settle(1)) << "no display yet";
    const auto report = vd.create(1920, 1080, 60, false, "Kovra Cable");
    ASSERT_TRUE(report) << vd.lastRefusal();
    EXPECT_NE(vd.displayID(), 0u);
    EXPECT_EQ(report->text(),
        "display " + std::to_string(vd.displayID()) + ": 1920x1080 px, 1920x1080 pt, 60.00 Hz");
    const auto now = listed(xorg.display());
    EXPECT_NE(std::find(now.begin(), now.end(), vd.displayID()), now.end());
    const std::string online = CableVirtualDisplay::onlineDisplays(xorg.display());
    EXPECT_EQ(online,
        "[" + std::to_string(before.front())
            + ": 1440x900 px 1440x900 pt 59.99905326937642 Hz vendor 0 model 0 active 1 main 1] ["
            + std::to_string(vd.displayID())
            + ": 1920x1080 px 1920x1080 pt 0.0 Hz vendor eeee model 1235 active 1 main 0]")
        << "the real output's rate as its timings give it (106.47 MHz over 1904 x 932); the monitor has none";
    EXPECT_TRUE(vd.settle(0) == std::nullopt) << "a zero wait reads nothing";
    ASSERT_TRUE(vd.settle(2));

    const uint32_t first = vd.displayID();
    const auto second = vd.create(1280, 720, 30, true, "Kovra Cable");
    ASSERT_TRUE(second) << vd.lastRefusal();
    EXPECT_NE(vd.displayID(), first);
    EXPECT_EQ(
        second->text(), "display " + std::to_string(vd.displayID()) + ": 1280x720 px, 1280x720 pt, 30.00 Hz");
    auto shown = listed(xorg.display());
    EXPECT_EQ(std::find(shown.begin(), shown.end(), first), shown.end()) << "the first display stayed";
    EXPECT_EQ(shown.size(), 2u);

    const uint32_t kept = vd.displayID();
    EXPECT_FALSE(vd.create(40000, 100, 60, false, "Kovra Cable"));
    EXPECT_EQ(vd.lastRefusal(),
        "no virtual screen was made (cap 40000, main display "
            + std::to_string(before.front()) + ", session "
            + (std::getenv("XDG_SESSION_ID") && *std::getenv("XDG_SESSION_ID") ? "present" : "none") + ")");
    EXPECT_EQ(vd.displayID(), kept) << "a refused ask leaves the display";

    vd.destroy();
    EXPECT_EQ(vd.displayID(), 0u);
    EXPECT_EQ(listed(xorg.display()), before);
    EXPECT_FALSE(vd.settle(1));
}

TEST(CableVirtualDisplay, AServerWithoutRoomMakesNoneAndSaysWhy)
{
    kovra::test::XvfbServer xvfb(640, 480);
    ASSERT_TRUE(xvfb.ok());
    EXPECT_FALSE(CableVirtualDisplay::available(xvfb.display()));
    CableVirtualDisplay vd(xvfb.display());
    EXPECT_FALSE(vd.create(1920, 1080, 60, false, "Kovra Cable"));
    EXPECT_EQ(vd.lastRefusal(), "the private virtual display classes are not in this OS");
    EXPECT_EQ(vd.displayID(), 0u);
    EXPECT_FALSE(vd.settle(0));
    EXPECT_EQ(listed(xvfb.display()).size(), 1u);
}

TEST(CableVirtualDisplay, TheDescriptionAndTheTexts)
{
    const auto hi = CableVirtualDisplay::Descriptor::of(3841, 2161, true);
    EXPECT_EQ(hi.modeWide, 1920);
    EXPECT_EQ(hi.modeHigh, 1080);
    EXPECT_EQ(hi.cap, 3841u);
    EXPECT_NEAR(hi.widthMm, 384.1, 1e-9);
    EXPECT_NEAR(hi.heightMm, 216.1, 1e-9);
    const auto one = CableVirtualDisplay::Descriptor::of(1920, 1080, false);
    EXPECT_NEAR(one.widthMm, 443.35, 0.01);
    EXPECT_NEAR(one.heightMm, 249.38, 0.01);
    EXPECT_EQ((CableVirtualDisplay::Report { 3, 1920, 1080, 1920, 1080, 59.94 }.text()),
        "display 3: 1920x1080 px, 1920x1080 pt, 59.94 Hz");
    const std::pair<double, const char*> rates[]
        = { { 60, "60.0" }, { 59.94, "59.94" }, { -1, "-1.0" }, { 75.0293, "75.0293" } };
    for (const auto& [hz, text] : rates)
        EXPECT_EQ(CableVirtualDisplay::rateText(hz), text);
}

TEST(CableVirtualDisplay, AScreenOfARunThatWasKilledIsTakenOffAtTheNextLaunch)
{
    kovra::test::XorgDummyServer xorg;
    if (!xorg.ok())
        GTEST_SKIP() << "no Xorg with the dummy driver here";
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    const std::string notes = folder.path().toStdString();
    const std::string size = screenSize(xorg.display());
    ASSERT_EQ(size, "1440x900");

    // A run makes its screen and is killed before it can take it down.
    const pid_t run = ::fork();
    ASSERT_GE(run, 0);
    if (run == 0) {
        CableVirtualDisplay vd(xorg.display());
        vd.keepRecordsIn(notes);
        ::_exit(vd.create(1280, 720, 60, false, "Kovra Cable") ? (::raise(SIGKILL), 0) : 3);
    }
    int status = 0;
    ASSERT_EQ(::waitpid(run, &status, 0), run);
    ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "the run could not make its screen";
    EXPECT_EQ(listed(xorg.display()).size(), 2u) << "the X server keeps a monitor its maker left";
    EXPECT_EQ(screenSize(xorg.display()), "2720x900");
    ASSERT_EQ(notesIn(folder).size(), 1u);

    // Beside it: a note of this very run (its screen is up), and one that is not a note.
    const std::string own = std::to_string(::getpid()) + "-1.json";
    std::ofstream(notes + "/" + own)
        << R"({"display":")" << xorg.display()
        << R"(","monitor":"Kovra Cable 9","baseWidth":1440,"baseHeight":900,"pid":)" << ::getpid() << "}";
    std::ofstream(notes + "/broken.json") << "{\"display\":";

    const auto lines = CableVirtualDisplay::healLeftovers(notes);
    EXPECT_EQ(lines,
        (std::vector<std::string> { "cable: removed the screen \"Kovra Cable\" a run that ended (pid "
                + std::to_string(run) + ") left on " + xorg.display(),
            "cable: dropped an unreadable screen note broken.json" }));
    EXPECT_EQ(listed(xorg.display()).size(), 1u);
    EXPECT_EQ(screenSize(xorg.display()), size) << "the screen narrows back to its own size";
    EXPECT_EQ(notesIn(folder), std::vector<std::string> { own }) << "a live run's note stays";

    // A note whose screen went some other way (the server restarted, someone deleted it) only goes.
    const std::string gone = std::to_string(run) + "-2.json";
    std::ofstream(notes + "/" + gone)
        << R"({"display":")" << xorg.display()
        << R"(","monitor":"Kovra Cable","baseWidth":1440,"baseHeight":900,"pid":)" << run << "}";
    EXPECT_EQ(CableVirtualDisplay::healLeftovers(notes),
        std::vector<std::string> { "cable: the screen \"Kovra Cable\" a run that ended (pid "
            + std::to_string(run) + ") left is no longer on " + xorg.display() + "; its note is dropped" });
    EXPECT_EQ(notesIn(folder), std::vector<std::string> { own });
    EXPECT_EQ(screenSize(xorg.display()), size);

    // A note for an X server that does not answer now waits for the next launch.
    const std::string away = std::to_string(run) + "-3.json";
    std::ofstream(notes + "/" + away)
        << R"({"display":":9997","monitor":"Kovra Cable","baseWidth":1440,"baseHeight":900,"pid":)" << run
        << "}";
    EXPECT_EQ(CableVirtualDisplay::healLeftovers(notes),
        std::vector<std::string> {
            "cable: cannot reach :9997 to take off the screen \"Kovra Cable\" a run that "
            "ended (pid "
            + std::to_string(run) + ") left; trying again at the next launch" });
    std::vector<std::string> kept { own, away };
    std::sort(kept.begin(), kept.end());
    EXPECT_EQ(notesIn(folder), kept);
}

TEST(CableVirtualDisplay, ADisplayTakenDownLeavesNoNote)
{
    kovra::test::XorgDummyServer xorg;
    if (!xorg.ok())
        GTEST_SKIP() << "no Xorg with the dummy driver here";
    QTemporaryDir folder;
    ASSERT_TRUE(folder.isValid());
    {
        CableVirtualDisplay vd(xorg.display());
        vd.keepRecordsIn(folder.path().toStdString());
        ASSERT_TRUE(vd.create(800, 600, 60, false, "Kovra Cable")) << vd.lastRefusal();
        ASSERT_EQ(notesIn(folder).size(), 1u);
        ASSERT_TRUE(vd.create(1024, 768, 60, false, "Kovra Cable")) << vd.lastRefusal();
        EXPECT_EQ(notesIn(folder),
            std::vector<std::string> {
                std::to_string(::getpid()) + "-" + std::to_string(vd.displayID()) + ".json" })
            << "a replaced display's note goes with it";
        vd.destroy();
        EXPECT_TRUE(notesIn(folder).empty());
        ASSERT_TRUE(vd.create(800, 600, 60, false, "Kovra Cable")) << vd.lastRefusal();
    }
    EXPECT_TRUE(notesIn(folder).empty()) << "the object's end takes its display and its note";
    EXPECT_EQ(listed(xorg.display()).size(), 1u);
    EXPECT_EQ(screenSize(xorg.display()), "1440x900");
}
