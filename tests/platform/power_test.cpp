#include "platform/power.h"
#include "platform/sim/sim_power.h"
#include "platform/x11/x11_power.h"
#include "support/xvfb_server.h"

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <thread>
#include <unistd.h>
#include <xcb/dpms.h>
#include <xcb/screensaver.h>

using namespace kovra::platform;
namespace fs = std::filesystem;

namespace {

// A power_supply folder of our own: one sub-folder per supply with its attribute files.
class FakeSysfs {
public:
    FakeSysfs()
        : root_(fs::temp_directory_path()
            / ("kovra-power-" + std::to_string(getpid()) + "-" + std::to_string(count_++)))
    {
        fs::create_directories(root_);
    }
    ~FakeSysfs()
    {
        std::error_code ignored;
        fs::remove_all(root_, ignored);
    }
    void supply(const std::string& name, const std::map<std::string, std::string>& attributes)
    {
        fs::create_directories(root_ / name);
        for (const auto& [key, value] : attributes)
            std::ofstream(root_ / name / key) << value << "\n";
    }
    const fs::path& root() const { return root_; }

private:
    static inline int count_ = 0;
    fs::path root_;
};

} // namespace

TEST(BatteryState, ReadsSystemBatteriesAndExternalSupplies)
{
    const struct {
        const char* name;
        std::map<std::string, std::map<std::string, std::string>> supplies;
        BatteryState expected;
    } cases[] = {
        { "desktop on mains", { { "AC", { { "type", "Mains" }, { "online", "1" } } } },
            { false, PowerSource::charger, std::nullopt, false } },
        { "nothing listed", {}, { false, PowerSource::unknown, std::nullopt, false } },
        { "laptop unplugged",
            { { "AC", { { "type", "Mains" }, { "online", "0" } } },
                { "BAT0", { { "type", "Battery" }, { "status", "Discharging" }, { "capacity", "57" } } } },
            { true, PowerSource::battery, 57, false } },
        { "laptop charging, two batteries",
            { { "ADP1", { { "type", "Mains" }, { "online", "1" } } },
                { "BAT0", { { "type", "Battery" }, { "status", "Charging" }, { "capacity", "40" } } },
                { "BAT1", { { "type", "Battery" }, { "status", "Full" }, { "capacity", "100" } } } },
            { true, PowerSource::charger, 70, true } },
        { "a mouse battery and a removed battery do not count",
            { { "hidpp_battery_0", { { "type", "Battery" }, { "scope", "Device" }, { "capacity", "5" } } },
                { "BAT0", { { "type", "Battery" }, { "present", "0" } } },
                { "AC", { { "type", "Mains" }, { "online", "1" } } } },
            { false, PowerSource::charger, std::nullopt, false } },
        { "garbage capacity is ignored",
            { { "BAT0", { { "type", "Battery" }, { "status", "Discharging" }, { "capacity", "9x" } } } },
            { true, PowerSource::battery, std::nullopt, false } },
    };
    for (const auto& c : cases) {
        FakeSysfs sysfs;
        for (const auto& [name, attributes] : c.supplies)
            sysfs.supply(name, attributes);
        EXPECT_EQ(readBatteryState(sysfs.root()), c.expected) << c.name;
    }
    EXPECT_EQ(readBatteryState("/nonexistent/power_supply"), BatteryState {});
}

TEST(SimPower, RenewsHeldWakesAndScriptsFailures)
{
    SimPower power;
    PowerAssertionId wake = 0;
    EXPECT_EQ(power.declareUserActivity("w", wake), powerSuccess);
    const PowerAssertionId first = wake;
    EXPECT_EQ(power.declareUserActivity("w", wake), powerSuccess);
    EXPECT_EQ(wake, first);
    power.failDeclarations(1, 7);
    EXPECT_EQ(power.declareUserActivity("w", wake), 7);
    EXPECT_EQ(wake, first);
    EXPECT_EQ(power.release(first), powerSuccess);
    EXPECT_EQ(power.release(first), powerUnknownAssertion);
}

class X11PowerTest : public ::testing::Test {
protected:
    static void SetUpTestSuite() { server_ = new kovra::test::XvfbServer(); }
    static void TearDownTestSuite()
    {
        delete server_;
        server_ = nullptr;
    }
    void SetUp() override
    {
        if (!server_->ok())
            GTEST_SKIP() << "Xvfb did not start";
        int screen = 0;
        conn_ = xcb_connect(server_->display().c_str(), &screen);
        ASSERT_FALSE(xcb_connection_has_error(conn_));
        power_ = X11Power::open(server_->display(), sysfs_.root(), X11Power::SessionService::never);
        ASSERT_NE(power_, nullptr);
    }
    void TearDown() override
    {
        power_.reset();
        if (conn_)
            xcb_disconnect(conn_);
    }
    bool hasDpms()
    {
        const auto* data = xcb_get_extension_data(conn_, &xcb_dpms_id);
        return data && data->present; // Xvfb has none; a request to a missing extension ends the connection
    }
    bool dpmsEnabled()
    {
        auto* reply = xcb_dpms_info_reply(conn_, xcb_dpms_info(conn_), nullptr);
        const bool enabled = reply && reply->state;
        free(reply);
        return enabled;
    }
    uint8_t saverState()
    {
        auto* reply = xcb_screensaver_query_info_reply(conn_,
            xcb_screensaver_query_info(conn_, xcb_setup_roots_iterator(xcb_get_setup(conn_)).data->root),
            nullptr);
        const uint8_t state = reply ? reply->state : 255;
        free(reply);
        return state;
    }

    static inline kovra::test::XvfbServer* server_ = nullptr;
    FakeSysfs sysfs_;
    xcb_connection_t* conn_ = nullptr;
    std::unique_ptr<X11Power> power_;
};

TEST_F(X11PowerTest, HeldAssertionsKeepTheScreenSaverOffUntilTheLastRelease)
{
    using namespace std::chrono_literals;
    xcb_set_screen_saver(conn_, 1, 0, XCB_BLANKING_PREFERRED, XCB_EXPOSURES_DEFAULT); // blank after 1 s idle
    xcb_force_screen_saver(conn_, XCB_SCREEN_SAVER_RESET);
    const bool dpms = hasDpms();
    if (dpms) {
        xcb_dpms_enable(conn_);
    }
    xcb_flush(conn_);
    const auto sleep = power_->preventDisplaySleep("remote screen active");
    ASSERT_NE(sleep, 0u);
    PowerAssertionId wake = 0;
    ASSERT_EQ(power_->declareUserActivity("wake", wake), powerSuccess);
    EXPECT_NE(wake, 0u);
    EXPECT_EQ(power_->release(sleep), powerSuccess);
    if (dpms) {
        EXPECT_FALSE(dpmsEnabled());
    }
    std::this_thread::sleep_for(2s); // twice the saver's timeout: the wake still holds it off
    EXPECT_EQ(saverState(), XCB_SCREENSAVER_STATE_OFF);

    EXPECT_EQ(power_->release(wake), powerSuccess);
    EXPECT_EQ(power_->release(wake), powerUnknownAssertion);
    if (dpms) {
        EXPECT_TRUE(dpmsEnabled()); // the person's setting comes back
    }
    uint8_t state = 0;
    for (int i = 0; i < 60 && (state = saverState()) != XCB_SCREENSAVER_STATE_ON; ++i) {
        std::this_thread::sleep_for(100ms);
    }
    EXPECT_EQ(state, XCB_SCREENSAVER_STATE_ON); // released: the idle display blanks again
    xcb_set_screen_saver(conn_, -1, -1, XCB_BLANKING_DEFAULT, XCB_EXPOSURES_DEFAULT); // server defaults
    xcb_flush(conn_);
}

TEST_F(X11PowerTest, DeclaredActivityEndsARunningScreenSaverAndRenewsItsAssertion)
{
    xcb_force_screen_saver(conn_, XCB_SCREEN_SAVER_ACTIVE);
    xcb_flush(conn_);
    ASSERT_EQ(saverState(), XCB_SCREENSAVER_STATE_ON);
    PowerAssertionId wake = 0;
    ASSERT_EQ(power_->declareUserActivity("wake", wake), powerSuccess);
    const auto first = wake;
    EXPECT_NE(saverState(), XCB_SCREENSAVER_STATE_ON);
    ASSERT_EQ(power_->declareUserActivity("wake", wake), powerSuccess);
    EXPECT_EQ(wake, first);
    EXPECT_EQ(power_->batteryState(), BatteryState {});
}
