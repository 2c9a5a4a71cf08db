// The list of viewing devices: kinds, headline, durations and disconnects, and the list view.
#include "app/host/viewing_devices.h"
#include "app/shell/diag_log.h"
#include "support/async_wait.h"

#include <QLabel>
#include <QPushButton>
#include <gtest/gtest.h>

namespace kovra {
namespace {

using namespace std::chrono_literals;

TEST(ViewingDevices, RowsHeadlineAndDurations)
{
    const auto now = std::chrono::system_clock::now();
    ViewingDevices model(
        { [&](const std::string& id) -> std::optional<std::chrono::system_clock::time_point> {
             if (id == "ios-viewer-1")
                 return now - 90s;
             return std::nullopt;
         },
            {} });
    EXPECT_EQ(model.headline(), "");
    model.rosterChanged({ { "ios-viewer-1", "", "relay" } });
    test::drainEvents();
    ASSERT_EQ(model.devices().size(), 1u);
    EXPECT_EQ(model.devices()[0].title, "iPhone or iPad");
    EXPECT_EQ(model.devices()[0].path, "Internet");
    EXPECT_EQ(model.devices()[0].duration(now), "1 min");
    EXPECT_EQ(model.headline(), "iPhone or iPad connected");

    struct Case {
        const char* id;
        const char* title;
        const char* symbol;
    };
    const Case kinds[] = { { "lan-viewer", "A computer", "laptopcomputer" },
        { "mac-viewer-2", "A computer", "laptopcomputer" }, { "web-viewer", "A web browser", "globe" },
        { "qa-lan-viewer-x", "A test run", "testtube.2" }, { "cable-viewer", "Another device", "display" },
        { "rail-viewer", "Another device", "display" } };
    for (const auto& k : kinds)
        EXPECT_EQ(ViewingDevice::kind(k.id), (std::pair<std::string, std::string>(k.title, k.symbol)))
            << k.id;

    // A host listening on loopback alone is viewed over its LAN leg from this computer only.
    const std::tuple<const char*, bool, const char*> paths[] = { { "relay", false, "Internet" },
        { "lan", false, "Home network" }, { "lan", true, "This computer" }, { "relay", true, "Internet" } };
    for (const auto& [leg, loopbackOnly, path] : paths)
        EXPECT_EQ(ViewingDevice::pathOf(leg, loopbackOnly), path) << leg << " " << loopbackOnly;
    ViewingDevices loopback({ {}, {} }, true);
    loopback.rosterChanged({ { "lan-viewer", "", "lan" } });
    test::drainEvents();
    ASSERT_EQ(loopback.devices().size(), 1u);
    EXPECT_EQ(loopback.devices()[0].path, "This computer");

    ViewingDevice d;
    d.since = now;
    const std::pair<std::chrono::minutes, const char*> spans[]
        = { { 59min, "59 min" }, { 60min, "1 hr" }, { 150min, "2 hr" }, { -5min, "just now" } };
    for (const auto& [span, text] : spans)
        EXPECT_EQ(d.duration(now + span), text);
    d.since.reset();
    EXPECT_EQ(d.duration(now), "");
}

TEST(ViewingDevices, DisconnectsAndTheListView)
{
    std::vector<std::string> dropped;
    ViewingDevices model({ {}, [&](std::string id) -> QCoro::Task<std::optional<std::string>> {
                              dropped.push_back(id);
                              co_return id == "web-viewer" ? std::optional<std::string>("notPresent")
                                                           : std::nullopt;
                          } });
    ViewingDevicesList list(model);
    EXPECT_TRUE(list.isHidden());
    model.rosterChanged(
        { { "lan-viewer", "Studio", "lan" }, { "rail-viewer", "", "rail" }, { "web-viewer", "", "lan" } });
    test::drainEvents();
    EXPECT_EQ(model.headline(), "3 devices connected");
    EXPECT_FALSE(list.isHidden());
    QPushButton* all = nullptr;
    int rowButtons = 0;
    for (auto* b : list.findChildren<QPushButton*>()) {
        if (b->text() == "Disconnect all")
            all = b;
        rowButtons += b->text() == "Disconnect" ? 1 : 0;
    }
    ASSERT_TRUE(all);
    EXPECT_EQ(rowButtons, 3);
    all->click();
    test::drainEvents();
    EXPECT_EQ(dropped, (std::vector<std::string> { "lan-viewer", "rail-viewer", "web-viewer" }));
    EXPECT_EQ(model.lastError(), "That device could not be disconnected. Try again in a moment.");
    test::drainEvents();
    bool shown = false;
    for (auto* l : list.findChildren<QLabel*>())
        shown |= l->text() == "That device could not be disconnected. Try again in a moment.";
    EXPECT_TRUE(shown);
    // The next roster report clears the error.
    model.rosterChanged({ { "lan-viewer", "Studio", "lan" } });
    test::drainEvents();
    EXPECT_FALSE(model.lastError());
    EXPECT_EQ(model.headline(), "Studio connected");
}

} // namespace
} // namespace kovra
