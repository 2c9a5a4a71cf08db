// The quiet device listing where the home window leans on it: a tear-off link with an empty
// device list is listed once before the opener looks for the host (no waiting on a roster nobody
// fetches), its failure shows in the one alert titled as the person reads it, and the error row's
// "no devices" line goes once devices are listed, by a quiet listing or a pairing.
#include "app/ui/open/tearoff_link_open.h"
#include "app/viewer/model/viewer_model.h"
#include "platform/defaults.h"
#include "support/async_wait.h"
#include "support/temp_home.h"

#include <QAbstractButton>
#include <QMessageBox>
#include <gtest/gtest.h>

namespace {

using namespace kovra;
using namespace kovra::viewer;

ViewerDevice device(const std::string& id)
{
    ViewerDevice d;
    d.deviceId = id;
    d.name = id;
    d.platform = "mac";
    d.room = "kovra-" + id;
    return d;
}

struct Listing {
    std::vector<ViewerDevice> answer;
    bool reachable = true;
    int calls = 0;
    AutoStart autoStart { platform::Defaults::standard() };

    ViewerModelServices services()
    {
        auto s = ViewerModelServices::standard();
        s.retryPendingGrants = []() -> QCoro::Task<bool> { co_return false; };
        s.sweepAccountPairing
            = [](std::vector<ViewerDevice>, std::optional<std::set<std::string>>) -> QCoro::Task<bool> {
            co_return false;
        };
        s.listDevices = [this]() -> QCoro::Task<ViewerAPI::DevicesWithEvidence> {
            ++calls;
            ViewerAPI::DevicesWithEvidence r;
            r.outcome.listed = reachable;
            if (!reachable)
                r.outcome.reason = "a timeout";
            r.outcome.count = static_cast<int>(answer.size());
            r.devices = answer;
            co_return r;
        };
        s.thisDeviceId = [] { return std::string("me"); };
        s.takeSavedSessions = [] { return ViewerModelServices::SavedList {}; };
        s.secondsSinceInput = [] { return std::optional<double>(5); };
        s.markAutomaticOpens = [](const std::vector<std::string>&) {};
        s.autoStart = &autoStart;
        return s;
    }
};

TEST(TearoffLinkOpen, AnEmptyListIsListedOnceQuietlyBeforeTheOpenerLooks)
{
    struct Case {
        std::vector<ViewerDevice> listed;
        std::string host;
        bool connects;
    };
    const std::vector<Case> cases {
        { {}, "studio", false }, // nothing listed: the failure comes at once, not after 20 s
        { { device("gamer") }, "studio", false }, // listed, but not the link's host
        { { device("gamer"), device("studio") }, "studio", true }, // the host is found and connected
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host + " among " + std::to_string(c.listed.size()));
        kovra::test::TempHome home; // no cached roster from another case
        Listing listing;
        listing.answer = c.listed;
        ViewerModel model(listing.services());
        model.openSession = [](const SessionRequest&) {};
        auto connected = std::make_shared<std::vector<std::string>>();
        auto failure = std::make_shared<std::optional<teleport::TarnwellTearoffFailure>>();
        auto finished = std::make_shared<bool>(false);
        teleport::OpenerParts parts;
        parts.nativeSeatOn = [] { return true; };
        parts.connect = [connected](const ViewerDevice& d) { connected->push_back(d.deviceId); };
        parts.done = [failure, finished](std::optional<teleport::TarnwellTearoffFailure> f) {
            *failure = std::move(f);
            *finished = true;
        };
        auto opening = openTearoffLink(model, { c.host, "com.example.notes", std::nullopt }, parts);
        if (c.connects) {
            ASSERT_TRUE(kovra::test::pumpUntil([&] { return !connected->empty(); }));
            EXPECT_EQ(*connected, std::vector<std::string> { "studio" });
        } else {
            ASSERT_TRUE(kovra::test::pumpUntil([&] { return *finished; }));
            ASSERT_TRUE(failure->has_value());
            EXPECT_EQ((*failure)->kind, teleport::TarnwellTearoffFailure::Kind::noSession);
            EXPECT_TRUE(connected->empty());
        }
        EXPECT_EQ(listing.calls, 1);
        EXPECT_FALSE(model.loading.get()); // quiet: no loading state shown
    }
}

TEST(TearoffLinkOpen, AKnownListIsNotListedAgain)
{
    kovra::test::TempHome home;
    Listing listing;
    listing.answer = { device("gamer") };
    ViewerModel model(listing.services());
    model.openSession = [](const SessionRequest&) {};
    model.refreshQuietly();
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return !model.devices().empty(); }));
    auto finished = std::make_shared<bool>(false);
    teleport::OpenerParts parts;
    parts.nativeSeatOn = [] { return true; };
    parts.done = [finished](std::optional<teleport::TarnwellTearoffFailure>) { *finished = true; };
    auto opening = openTearoffLink(model, { "studio", "com.example.notes", std::nullopt }, parts);
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return *finished; }));
    EXPECT_EQ(listing.calls, 1);
}

TEST(TearoffLinkOpen, TheAlertIsTitledAsThePersonReadsItAndALaterFailureReplacesItsText)
{
    TearoffProblemAlert alert;
    auto* box = alert.show("first");
    ASSERT_NE(box, nullptr);
    EXPECT_EQ(box->windowTitle(), QStringLiteral("Cannot bring that window over"));
    EXPECT_EQ(box->text(), QStringLiteral("first"));
    const auto buttons = box->buttons();
    ASSERT_EQ(buttons.size(), 1);
    EXPECT_EQ(buttons.front()->text(), QStringLiteral("OK"));
    EXPECT_EQ(box->buttonRole(buttons.front()), QMessageBox::RejectRole);
    EXPECT_EQ(alert.show("second"), box);
    EXPECT_EQ(box->text(), QStringLiteral("second"));
    QPointer<QMessageBox> watched = box;
    buttons.front()->click();
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return watched.isNull(); }));
    auto* next = alert.show("third"); // dismissed: a new alert
    ASSERT_NE(next, nullptr);
    EXPECT_EQ(next->text(), QStringLiteral("third"));
    next->close();
}

TEST(QuietListing, DevicesFoundClearTheNoDevicesLineButNotOtherErrors)
{
    struct Case {
        const char* what;
        bool firstReachable;
        bool byPairing; ///< the devices come from a pairing's own listing, not the model's
        bool lineStays;
    };
    // An empty listing says "No devices to open from here yet"; an unreachable service says why,
    // which stays until a Refresh (the quiet listing may have read the cache). The line follows the roster
    // whatever lists the devices: a pairing by code sets the dashboard's list itself.
    for (const auto& c : std::vector<Case> { { "empty listing", true, false, false },
             { "unreachable service", false, false, true },
             { "empty listing, then a pairing", true, true, false } }) {
        SCOPED_TRACE(c.what);
        kovra::test::TempHome home; // no cached roster from another case
        Listing listing;
        listing.reachable = c.firstReachable;
        ViewerModel model(listing.services());
        model.openSession = [](const SessionRequest&) {};
        model.refresh();
        ASSERT_TRUE(kovra::test::pumpUntil([&] { return model.errorText.get().has_value(); }));
        const auto line = *model.errorText.get();
        listing.reachable = true;
        listing.answer = { device("studio"), device("gamer"), device("den") };
        if (c.byPairing)
            model.dashboard().devices.set(listing.answer);
        else
            model.refreshQuietly();
        ASSERT_TRUE(kovra::test::pumpUntil([&] { return model.devices().size() == 3; }));
        if (c.lineStays)
            EXPECT_EQ(model.errorText.get(), line);
        else
            EXPECT_EQ(model.errorText.get(), std::nullopt) << line;
    }
}

} // namespace
