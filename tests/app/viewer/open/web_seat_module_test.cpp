// The web seat module's search and loading: beside the program first, then the install's libexec
// folder; a file that cannot be loaded or has no entry is refused with its cause; the maps check
// the self-test's verdicts rest on.
#include "app/ui/open/web_seat_module.h"

#include <gtest/gtest.h>

namespace {

using kovra::viewer::mapsLibrary;
using kovra::viewer::WebSeatModule;

TEST(WebSeatModule, IsLookedForBesideTheProgramThenInTheInstallsLibexecFolder)
{
    struct Case {
        std::filesystem::path programFolder;
        std::filesystem::path libexecFromBin;
        std::vector<std::filesystem::path> wanted;
    };
    const std::vector<Case> cases {
        { "/usr/bin", "../libexec/kovra-desktop",
            { "/usr/bin/kovra-web-seat.so", "/usr/libexec/kovra-desktop/kovra-web-seat.so" } },
        { "/opt/kovra/bin", "../lib/x86_64-linux-gnu/kovra-desktop",
            { "/opt/kovra/bin/kovra-web-seat.so",
                "/opt/kovra/lib/x86_64-linux-gnu/kovra-desktop/kovra-web-seat.so" } },
        { "/home/a/build/programs/kovra-desktop", "../libexec/kovra-desktop",
            { "/home/a/build/programs/kovra-desktop/kovra-web-seat.so",
                "/home/a/build/programs/libexec/kovra-desktop/kovra-web-seat.so" } },
    };
    for (const Case& c : cases)
        EXPECT_EQ(WebSeatModule::candidates(c.programFolder, c.libexecFromBin), c.wanted) << c.programFolder;
}

TEST(WebSeatModule, RefusesAFileThatIsNoModuleOrHasNoEntry)
{
    std::string error;
    EXPECT_EQ(WebSeatModule::load("/nonexistent/kovra-web-seat.so", error), nullptr);
    EXPECT_NE(error.find("/nonexistent/kovra-web-seat.so"), std::string::npos) << error;
    // A real shared library, but not the web seat's.
    error.clear();
    EXPECT_EQ(WebSeatModule::load("libz.so.1", error), nullptr);
    EXPECT_EQ(error, "libz.so.1: no kovra_web_seat_entry");
}

TEST(WebSeatModule, FindsALibraryInAProcesssMapsByItsFileName)
{
    const std::string maps = "55d0c0a00000-55d0c0a01000 r--p 00000000 08:01 131 /usr/bin/kovra-desktop\n"
                             "7f1c20000000-7f1c20021000 rw-p 00000000 00:00 0 \n"
                             "7f1c2a000000-7f1c2b000000 r-xp 00100000 08:01 77 "
                             "/usr/lib/x86_64-linux-gnu/libQt6WebEngineCore.so.6.4.2\n"
                             "7ffd1c000000-7ffd1c021000 rw-p 00000000 00:00 0 [stack]\n";
    EXPECT_TRUE(mapsLibrary(maps, "libQt6WebEngineCore"));
    EXPECT_TRUE(mapsLibrary(maps, "kovra-desktop"));
    EXPECT_FALSE(mapsLibrary(maps, "libQt6WebEngineWidgets"));
    // A folder of that name is no such library; the anonymous and named regions are no files.
    EXPECT_FALSE(mapsLibrary("7f00-7f01 r--p 0 08:01 9 /opt/libQt6Quick/other.so\n", "libQt6Quick"));
    EXPECT_FALSE(mapsLibrary(maps, "[stack]"));
    EXPECT_FALSE(mapsLibrary("", "libQt6WebEngineCore"));
}

} // namespace
