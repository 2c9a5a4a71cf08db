// The stand-in screen's rules over scripted machine facts, with the bridge over the simulated
// virtual displays; and over this machine's own road on a private Xorg, where the program's RandR
// monitors read as its own.
#include "app/host/headless_display.h"
#include "app/host/virtual_display_bridge.h"
#include "platform/display_configuration.h"
#include "platform/machine_readings.h"
#include "platform/virtual_displays.h"
#include "platform/x11/x11_virtual_displays.h"
#include "support/xorg_dummy_server.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <cstdlib>
#include <fstream>

namespace kovra {
namespace {

struct Facts {
    std::optional<std::vector<OnlineDisplay>> online = std::vector<OnlineDisplay> {};
    bool lidClosed = false;
    bool lid = false;
    bool battery = false;
    bool laptopOtherwise = false;
};

class HeadlessTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        ASSERT_TRUE(dir.isValid());
        VirtualDisplayBridge::useBackend(sim);
    }
    void TearDown() override
    {
        kovra_virtual_display_destroy();
        VirtualDisplayBridge::useBackend(nullptr);
    }
    std::unique_ptr<HeadlessDisplay> make()
    {
        HeadlessDisplay::Machine m;
        m.onlineDisplays = [this]() -> std::optional<std::vector<OnlineDisplay>> {
            if (!facts.online)
                return std::nullopt;
            auto list = *facts.online;
            if (const auto ours = kovra_virtual_display_current())
                list.push_back({ ours, false, false, true, false });
            return list;
        };
        m.clamshellClosed = [this] { return facts.lidClosed; };
        m.readings = [this] { return std::pair<bool, bool> { facts.lid, facts.battery }; };
        m.isLaptop = [this] { return facts.laptopOtherwise; };
        m.ownPoints = [this] { return ownPoints; };
        return std::make_unique<HeadlessDisplay>(
            m, defaults, [this](const std::string& l) { lines.push_back(l); });
    }
    QTemporaryDir dir;
    platform::Defaults defaults { (dir.path() + "/settings.ini").toStdString() };
    std::shared_ptr<platform::SimVirtualDisplays> sim = std::make_shared<platform::SimVirtualDisplays>();
    Facts facts;
    ViewerDisplay::Points ownPoints { 1512, 982 };
    std::vector<std::string> lines;
};

const OnlineDisplay monitor { 7, false, false, false, false };
const OnlineDisplay panel { 8, true, false, false, false };
const OnlineDisplay placeholder { 9, false, true, false, false };
const OnlineDisplay teleport { 10, false, false, false, true };
const OnlineDisplay otherOfOurs { 11, false, false, true, false };

TEST_F(HeadlessTest, PermanentScreenByMachineFacts)
{
    struct Case {
        const char* what;
        Facts facts;
        bool allowed, isolated;
        bool permanent;
        const char* why;
    } cases[] = {
        { "a desktop with no monitor", { std::vector<OnlineDisplay> {} }, true, false, true,
            "setting on, private session off, laptop no (lid no, battery installed no), real monitor no, a "
            "display of "
            "ours already up no" },
        { "a placeholder only", { std::vector { placeholder } }, true, false, true, nullptr },
        { "a teleport display is no real screen", { std::vector { teleport } }, true, false, true, nullptr },
        { "a monitor", { std::vector { monitor } }, true, false, false,
            "setting on, private session off, laptop no (lid no, battery installed no), real monitor YES, a "
            "display of "
            "ours already up no" },
        { "another display of ours counts here", { std::vector { otherOfOurs } }, true, false, false,
            nullptr },
        { "a laptop, lid closed", { std::vector { panel }, true, true, true }, true, false, false,
            "setting on, private session off, laptop YES (lid yes, battery installed yes), real monitor no, "
            "a display "
            "of ours already up no" },
        { "a laptop by its chassis alone", { std::vector<OnlineDisplay> {}, false, false, false, true }, true,
            false, false,
            "setting on, private session off, laptop YES (lid no, battery installed no, laptop battery or "
            "chassis), real monitor no, a display of ours already up no" },
        { "the setting off", { std::vector<OnlineDisplay> {} }, false, false, false,
            "setting OFF, private session off, laptop no (lid no, battery installed no), real monitor no, a "
            "display "
            "of ours already up no" },
        { "a private session", { std::vector<OnlineDisplay> {} }, true, true, false,
            "setting on, private session ON, laptop no (lid no, battery installed no), real monitor no, a "
            "display of "
            "ours already up no" },
        { "an unreadable list", { std::nullopt }, true, false, false,
            "setting on, private session off, laptop no (lid no, battery installed no), real monitor NOT "
            "MEASURED "
            "(display list unreadable), a display of ours already up no" },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        facts = c.facts;
        auto screens = make();
        if (c.why) {
            EXPECT_EQ(screens->permanentWhyNot(c.isolated, c.allowed), c.why);
        }
        const std::uint32_t id = screens->ensurePermanent(c.isolated, c.allowed, 60);
        EXPECT_EQ(id != 0, c.permanent);
        EXPECT_EQ(screens->permanent, c.permanent);
        if (c.permanent) {
            const auto size = screens->actualSize();
            EXPECT_EQ(size.pixelW, 3840u);
            EXPECT_EQ(size.pointW, 1920u);
            EXPECT_FALSE(screens->isResizing);
        }
        kovra_virtual_display_destroy();
    }
}

TEST_F(HeadlessTest, SavedHomeSize)
{
    using S = HeadlessDisplay::SavedSize;
    const std::pair<const char*, std::optional<S>> texts[] = {
        { "2560x1440x2", S { 2560, 1440, true } },
        { "2560xx1440x2", S { 2560, 1440, true } },
        { "2560x1440x3", S { 2560, 1440, false } },
        { "2560x1440x1", S { 2560, 1440, false } },
        { "2560x1440@2x", S { 2560, 1440, true } }, // written by earlier builds
        { "2560x1440", std::nullopt },
        { "2560x1440x2x1", std::nullopt },
        { "600x1440x2", std::nullopt },
        { "2560x300x2", std::nullopt },
        { "8000x4000x2", std::nullopt },
        { "axbxc", std::nullopt },
        { "-2560x1440x2", std::nullopt },
    };
    for (const auto& [text, want] : texts)
        EXPECT_EQ(HeadlessDisplay::parseSavedSize(std::string(text)), want) << text;

    // The permanent screen comes up at its saved size; 3840x2160x2 saved needs no resize.
    auto screens = make();
    screens->savePermanentSize(2560, 1440, true);
    EXPECT_EQ(defaults.string(HeadlessDisplay::permanentSizeKey), "2560x1440x2");
    ASSERT_NE(screens->ensurePermanent(false, true, 60), 0u);
    EXPECT_EQ(screens->actualSize().pixelW, 2560u);
    EXPECT_EQ(screens->actualSize().pointW, 1280u);
    ASSERT_TRUE(screens->destroy());
    screens->savePermanentSize(3840, 2160, true);
    ASSERT_NE(screens->ensurePermanent(false, true, 60), 0u);
    EXPECT_EQ(screens->note().find("resize"), std::string::npos) << screens->note();

    // Home after a viewer reshaped it.
    ASSERT_NE(screens->resizeOrCreate(1920, 1080, 60, false).id, 0u);
    EXPECT_EQ(screens->restoreHome(60), ViewerDisplay::HomeRestore::changed);
    EXPECT_EQ(screens->actualSize().pixelW, 3840u);
    EXPECT_EQ(screens->restoreHome(60), ViewerDisplay::HomeRestore::unchanged);
}

TEST_F(HeadlessTest, ReshapesKeepThePermanentScreenAndItsCeiling)
{
    auto screens = make();
    screens->permanentPolicy = [] { return std::pair<bool, bool> { false, true }; };
    // No screen held: the fit's first ask makes the permanent screen and shapes it in place.
    const auto first = screens->resizeOrCreate(3840, 2160, 60, true);
    ASSERT_NE(first.id, 0u);
    EXPECT_TRUE(first.reused);
    EXPECT_TRUE(screens->permanent);
    EXPECT_EQ(screens->note(),
        "the permanent screen " + std::to_string(first.id)
            + " is already 3840x2160 at 2x; nothing was changed");
    EXPECT_EQ(screens->resizeOrCreate(7680, 4320, 60, false), (HeadlessDisplay::Reshape { first.id, true }));
    EXPECT_EQ(screens->resizeOrCreate(7681, 4320, 60, false), (HeadlessDisplay::Reshape { 0, false }));
    EXPECT_EQ(
        screens->note(), "7681x4320 is past the permanent screen's 7680-pixel ceiling; it keeps its size");
    EXPECT_EQ(screens->lastResizeRefusal, screens->note());
    EXPECT_EQ(screens->active, first.id);
    EXPECT_EQ(screens->actualSize().pixelW, 7680u);

    // The fit backend never tears the permanent screen down, and remembers its home.
    auto provider = screens->provider();
    provider.rememberHome(2560, 1440, 60, true);
    EXPECT_EQ(defaults.string(HeadlessDisplay::permanentSizeKey), "2560x1440x2");
    provider.destroy();
    EXPECT_EQ(screens->active, first.id);
    EXPECT_TRUE(provider.permanent());
}

TEST_F(HeadlessTest, OrdinaryStandInAndWhatRemovesIt)
{
    // A laptop with its lid shut: no permanent screen, but an ordinary stand-in.
    facts = { std::vector { panel }, true, true, true };
    auto screens = make();
    EXPECT_EQ(screens->ensurePermanent(false, true, 60), 0u);
    const std::uint32_t id = screens->ensure(std::nullopt, std::nullopt, 60, false, true);
    ASSERT_NE(id, 0u);
    EXPECT_FALSE(screens->permanent);
    // 1512x982 points raised to 1512x800 at least: 3024x1964 pixels.
    EXPECT_EQ(screens->actualSize().pixelW, 3024u);
    EXPECT_EQ(screens->actualSize().pixelH, 1964u);
    EXPECT_EQ(
        lines.back().rfind("hostmode: stand-in screen 3024x1964 px at 2x (this computer's own size; built-in display never "
                           "recorded, last real desktop never recorded, laptop ",
            0),
        0u)
        << lines.back();
    EXPECT_EQ(screens->ensure(800, 600, 60, false, false), id) << "a held screen answers whatever the size";

    // A teleport display arriving neither counts as a monitor nor removes the stand-in.
    facts.online = std::vector { panel, teleport };
    EXPECT_FALSE(screens->monitorArrived());
    EXPECT_FALSE(screens->reconcile(false));
    EXPECT_EQ(screens->active, id);
    // A real monitor: kept for a private session, removed otherwise.
    facts.online = std::vector { panel, monitor };
    EXPECT_TRUE(screens->monitorArrived());
    EXPECT_FALSE(screens->reconcile(true));
    EXPECT_TRUE(screens->reconcile(false));
    EXPECT_EQ(screens->active, 0u);
    // An unreadable list counts as a real screen for these two rules.
    facts.online = std::nullopt;
    EXPECT_TRUE(screens->monitorArrived());
    EXPECT_TRUE(screens->hasActivePhysicalDisplay());
}

TEST_F(HeadlessTest, OwnSizeAndResizeFallback)
{
    auto screens = make();
    const std::pair<ViewerDisplay::Points, std::pair<std::uint32_t, std::uint32_t>> sizes[] = {
        { { 1024, 640 }, { 2560, 1600 } },
        { { 4096, 2304 }, { 3840, 2160 } },
        { { 1920, 1080 }, { 3840, 2160 } },
    };
    for (const auto& [points, pixels] : sizes) {
        ownPoints = points;
        EXPECT_EQ(screens->ownSizePixels(), pixels);
    }
    // An ordinary stand-in past its ceiling is replaced by a new one, and the refusal is kept.
    facts.online = std::vector { monitor };
    const std::uint32_t id = screens->ensure(1280, 800, 60, true, false);
    ASSERT_NE(id, 0u);
    EXPECT_EQ(screens->resizeOrCreate(1024, 768, 60, false), (HeadlessDisplay::Reshape { id, true }));
    const auto replaced = screens->resizeOrCreate(2560, 1600, 60, false);
    ASSERT_NE(replaced.id, 0u);
    EXPECT_FALSE(replaced.reused);
    ASSERT_TRUE(screens->lastResizeRefusal);
    EXPECT_NE(
        screens->lastResizeRefusal->find("[live display was " + std::to_string(id) + "]"), std::string::npos);
}

// A machine with no screen on holds a stand-in (a RandR monitor of the bridge). A window
// teleport's monitor and the cable's coming up are the program's own: the stand-in stays. A real
// output coming on removes it.
TEST_F(HeadlessTest, OnXTheProgramsOwnMonitorsKeepTheStandInARealOutputRemovesIt)
{
    test::XorgDummyServer xorg;
    if (!xorg.ok())
        GTEST_SKIP() << "no Xorg with the dummy driver here";
    const std::string env = "DISPLAY=" + xorg.display() + " ";
    ASSERT_EQ(std::system((env + "xrandr --output DUMMY0 --off --fb 1440x900 >/dev/null 2>&1").c_str()), 0);
    // The machine's road reads $DISPLAY; it is this server's while the case runs.
    struct OnServer {
        std::shared_ptr<platform::SimVirtualDisplays> sim;
        std::optional<std::string> was;
        ~OnServer()
        {
            VirtualDisplayBridge::useBackend(sim);
            ViewerDisplay::useConfiguration(nullptr);
            if (was)
                ::setenv("DISPLAY", was->c_str(), 1);
            else
                ::unsetenv("DISPLAY");
        }
    } onServer { sim, std::getenv("DISPLAY") ? std::optional<std::string>(std::getenv("DISPLAY")) : std::nullopt };
    ::setenv("DISPLAY", xorg.display().c_str(), 1);
    ViewerDisplay::useConfiguration(
        platform::makeDisplayConfiguration(platform::DisplayConfigurationBackend::x11, xorg.display()));
    VirtualDisplayBridge::useBackend(platform::X11VirtualDisplays::open(xorg.display()));
    {
        auto machine = HeadlessDisplay::standardMachine(nullptr);
        machine.clamshellClosed = [] { return false; };
        machine.readings = [] { return std::pair<bool, bool> { false, false }; };
        HeadlessDisplay screens(machine, defaults, [](const std::string&) {});
        // With no output on and no monitor yet the screen reads as the whole root: made by force.
        const std::uint32_t id = screens.ensure(1280u, 800u, 60, true, false);
        ASSERT_NE(id, 0u);
        EXPECT_FALSE(screens.reconcile(false)) << "the stand-in alone";

        auto others = platform::X11VirtualDisplays::open(xorg.display());
        ASSERT_TRUE(others);
        ASSERT_TRUE(others->create({ 640, 400, true, 60, "Kovra Teleport", 0x1AE5 }));
        ASSERT_TRUE(others->create({ 640, 400, false, 60, "Kovra Cable" }));
        EXPECT_FALSE(screens.monitorArrived());
        EXPECT_FALSE(screens.reconcile(false));
        EXPECT_EQ(screens.active, id);

        ASSERT_EQ(std::system((env + "xrandr --addmode DUMMY1 1440x900 >/dev/null 2>&1").c_str()), 0);
        ASSERT_EQ(std::system((env + "xrandr --output DUMMY1 --mode 1440x900 --pos 0x0 >/dev/null 2>&1").c_str()), 0);
        EXPECT_TRUE(screens.monitorArrived());
        EXPECT_TRUE(screens.reconcile(false));
        EXPECT_EQ(screens.active, 0u);
    }
}

TEST(MachineReadings, KernelFiles)
{
    QTemporaryDir root;
    const std::filesystem::path proc = (root.path() + "/proc").toStdString(),
                                sys = (root.path() + "/sys").toStdString();
    EXPECT_EQ(platform::kernelReadings(proc, sys), (platform::MachineReadings {}));
    std::filesystem::create_directories(proc / "acpi/button/lid/LID0");
    std::ofstream(proc / "acpi/button/lid/LID0/state") << "state:      closed\n";
    std::filesystem::create_directories(sys / "class/power_supply/BAT0");
    std::ofstream(sys / "class/power_supply/BAT0/type") << "Battery\n";
    std::ofstream(sys / "class/power_supply/BAT0/present") << "1\n";
    std::filesystem::create_directories(sys / "class/power_supply/hidpp_battery_0");
    std::ofstream(sys / "class/power_supply/hidpp_battery_0/type") << "Battery\n";
    std::ofstream(sys / "class/power_supply/hidpp_battery_0/scope") << "Device\n";
    EXPECT_EQ(platform::kernelReadings(proc, sys), (platform::MachineReadings { true, true, true }));
    std::ofstream(sys / "class/power_supply/BAT0/present") << "0\n";
    std::ofstream(proc / "acpi/button/lid/LID0/state") << "state:      open\n";
    EXPECT_EQ(platform::kernelReadings(proc, sys), (platform::MachineReadings { true, false, false }));
}

// The program's own machine reads the kernel's battery and chassis files.
TEST(MachineReadings, TheProgramsMachineTakesABatteryOrALaptopChassisForALaptop)
{
    struct Case {
        const char* what;
        const char* chassis; // nullptr: no file
        const char* batteryType;
        const char* batteryScope;
        bool laptop;
    } cases[] = {
        { "nothing to read", nullptr, nullptr, nullptr, false },
        { "a desktop chassis", "3", nullptr, nullptr, false },
        { "a tower", "7", nullptr, nullptr, false },
        { "portable", "8", nullptr, nullptr, true },
        { "laptop", "9", nullptr, nullptr, true },
        { "notebook", "10", nullptr, nullptr, true },
        { "sub-notebook", "14", nullptr, nullptr, true },
        { "a desktop with a system battery", "3", "Battery", nullptr, true },
        { "a desktop with a mouse's battery", "3", "Battery", "Device", false },
        { "a desktop on mains", "3", "Mains", nullptr, false },
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        QTemporaryDir root;
        const std::filesystem::path sys = root.path().toStdString();
        if (c.chassis) {
            std::filesystem::create_directories(sys / "class/dmi/id");
            std::ofstream(sys / "class/dmi/id/chassis_type") << c.chassis << "\n";
        }
        if (c.batteryType) {
            const auto supply = sys / "class/power_supply/BAT0";
            std::filesystem::create_directories(supply);
            std::ofstream(supply / "type") << c.batteryType << "\n";
            if (c.batteryScope)
                std::ofstream(supply / "scope") << c.batteryScope << "\n";
        }
        const auto machine = HeadlessDisplay::standardMachine(nullptr, sys);
        ASSERT_TRUE(machine.isLaptop) << "the program's machine asks nothing about the chassis";
        EXPECT_EQ(machine.isLaptop(), c.laptop);
    }
}

} // namespace
} // namespace kovra
