#include "app/shell/theme_store.h"
#include "app/ui/session/device_strip.h"
#include "support/async_wait.h"
#include "support/temp_home.h"

#include <QAbstractButton>
#include <QToolButton>
#include <gtest/gtest.h>

using namespace kovra::ui;
using kovra::ViewerDevice;

namespace {

ViewerDevice stripDevice(std::string id, std::string platform = "macos")
{
    ViewerDevice d;
    d.deviceId = id;
    d.name = "Name " + id;
    d.platform = std::move(platform);
    return d;
}

std::vector<ViewerDevice> devices(int n)
{
    std::vector<ViewerDevice> out;
    for (int i = 1; i <= n; ++i)
        out.push_back(stripDevice("d" + std::to_string(i)));
    return out;
}

} // namespace

TEST(DeviceStrip, PlanFollowsTheBarAndTheWindowMode)
{
    using F = DeviceStripPlan::Form;
    struct Case {
        const char* what;
        bool compact;
        BarForm form;
        const char* mode;
        bool colour;
        int others;
        F expect;
        bool dot;
        size_t shown, more;
        double points;
    };
    const std::vector<Case> cases {
        { "tabs, none other: only this session", false, BarForm::large, "tabs", true, 0, F::tabs, true, 0, 0,
            11.5 },
        { "tabs, four: no More menu", false, BarForm::large, "tabs", true, 4, F::tabs, true, 4, 0, 11.5 },
        { "tabs, six: four tabs and two more", false, BarForm::large, "tabs", false, 6, F::tabs, false, 4, 2,
            11.5 },
        { "spaces: name and the plus menu of all, no dot", false, BarForm::large, "spaces", true, 6,
            F::nameWithMenu, false, 6, 0, 11.5 },
        { "spaces before the listing: the name alone", false, BarForm::large, "spaces", true, 0, F::name,
            false, 0, 0, 11.5 },
        { "small bar in tabs mode: dot and name", true, BarForm::large, "tabs", true, 3, F::name, true, 0, 0,
            10.5 },
        { "tighter full bar counts as small", false, BarForm::medium, "spaces", true, 3, F::name, true, 0, 0,
            10.5 },
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        const auto plan = planDeviceStrip(c.compact, c.form, c.mode, c.colour, devices(c.others));
        EXPECT_EQ(plan.form, c.expect);
        EXPECT_EQ(plan.dot, c.dot);
        EXPECT_EQ(plan.shown.size(), c.shown);
        EXPECT_EQ(plan.more.size(), c.more);
        EXPECT_EQ(plan.namePoints, c.points);
    }
    const auto six = planDeviceStrip(false, BarForm::large, "tabs", true, devices(6));
    EXPECT_EQ(six.more.front().deviceId, "d5");

    EXPECT_EQ(otherDevices(devices(3), std::string("d2")).size(), 2u);
    EXPECT_EQ(otherDevices(devices(3), std::nullopt).size(), 3u)
        << "without an id its own host is listed too";

    const auto pc = deviceRequest(stripDevice("p", "Windows"), "https://x/s", std::nullopt);
    EXPECT_TRUE(pc.isPC);
    EXPECT_FALSE(pc.autoStarted);
    EXPECT_EQ(pc.name, "Name p");
    EXPECT_FALSE(deviceRequest(stripDevice("m", "windowsish"), "u", std::nullopt).isPC);
}

TEST(DeviceStrip, ChoosingADeviceOpensItsWindowOnlyWhenALegAnswered)
{
    kovra::test::TempHome home;
    kovra::ThemeStore theme { kovra::platform::Defaults::standard() };
    std::vector<std::string> calls;
    std::vector<SessionRequest> opened;
    auto ports = std::make_shared<DeviceOpenPorts>();
    ports->personAsked = [&](const std::vector<std::string>& ids) { calls.push_back("asked " + ids.at(0)); };
    ports->connectURL = [&](ViewerDevice d) -> QCoro::Task<std::optional<std::string>> {
        calls.push_back("ladder " + d.deviceId);
        if (d.deviceId == "d6")
            co_return std::nullopt;
        co_return "https://relay.example/s?room=" + d.deviceId;
    };
    ports->sessionWillOpen = [&] { calls.push_back("will open"); };
    ports->beginFreshSession = [&](const std::string& id, const std::string& name) {
        calls.push_back("fresh " + id + " " + name);
    };
    ports->screenSharingAddress = [](const ViewerDevice&) { return std::optional<std::string>("h.local"); };
    ports->openWindow = [&](const SessionRequest& r) { opened.push_back(r); };
    ports->listDevices = []() -> QCoro::Task<std::vector<ViewerDevice>> { co_return devices(7); };

    DeviceStrip strip(
        theme, { "Studio", std::string("d1"), false, BarForm::large, "tabs", QColor(Qt::red) }, ports);
    strip.show();
    ASSERT_TRUE(
        kovra::test::pumpUntil([&] { return strip.plan().more.size() == 2; }, std::chrono::seconds(10)))
        << "the listing without its own host: d2-d5 as tabs, d6 and d7 in More";
    const auto buttons = strip.buttons();
    ASSERT_EQ(buttons.size(), 6u) << "this session, four tabs, the More menu";
    EXPECT_FALSE(buttons[0]->isEnabled());
    EXPECT_EQ(buttons[0]->toolTip(), "This session");
    EXPECT_TRUE(qobject_cast<QToolButton*>(buttons[5]));

    static_cast<QAbstractButton*>(buttons[1])->click();
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return opened.size() == 1; }, std::chrono::seconds(10)));
    EXPECT_EQ(calls, (std::vector<std::string> { "asked d2", "ladder d2", "will open", "fresh d2 Name d2" }));
    EXPECT_EQ(opened[0].url, "https://relay.example/s?room=d2");
    EXPECT_EQ(opened[0].appleHost, std::optional<std::string>("h.local"));

    calls.clear();
    strip.choose(strip.plan().more[0]); // d6: no leg answers
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return calls.size() == 2; }, std::chrono::seconds(10)));
    EXPECT_EQ(calls, (std::vector<std::string> { "asked d6", "ladder d6" }));
    EXPECT_EQ(opened.size(), 1u);
}
