// The viewer model against a scripted pairing service: the roster (one shared listing, what a
// failed or empty listing keeps, the cache, push re-lists), link routing (held links, background
// refusal, "front=1"), the opening gate (superseded opens, the one automatic retry, own room,
// batches) and the once-per-launch reopen and auto-start passes.
#include "app/account/device_identity.h"
#include "app/host/open_seats.h"
#include "app/journal/usage_store.h"
#include "app/shell/diag_log.h"
#include "app/viewer/bar/keep_connected.h"
#include "app/viewer/model/roster_cache.h"
#include "app/viewer/model/viewer_model.h"
#include "platform/defaults.h"
#include "support/async_wait.h"
#include "support/journal_lines.h"
#include "support/temp_home.h"

#include <QApplication>
#include <QTemporaryDir>
#include <QTest>
#include <QWidget>
#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

#include <algorithm>
#include <deque>

namespace {

using namespace kovra;
using namespace kovra::viewer;
using kovra::test::pumpUntil;

ViewerDevice mac(const std::string& id, const std::string& name, const std::string& platform = "mac")
{
    ViewerDevice d;
    d.deviceId = id;
    d.name = name;
    d.platform = platform;
    d.room = "kovra-" + id;
    return d;
}

ViewerAPI::DevicesWithEvidence listed(std::vector<ViewerDevice> devices)
{
    ViewerAPI::DevicesWithEvidence r;
    r.outcome.listed = true;
    r.outcome.count = static_cast<int>(devices.size());
    r.devices = std::move(devices);
    return r;
}

ViewerAPI::DevicesWithEvidence unreachable(const std::string& reason)
{
    ViewerAPI::DevicesWithEvidence r;
    r.outcome.listed = false;
    r.outcome.reason = reason;
    return r;
}

bool logged(const std::string& piece)
{
    for (const auto& line : DiagLog::shared().lines())
        if (line.find(piece) != std::string::npos)
            return true;
    return false;
}

/// Waits (bounded) while `held` is true; the scripted service's way to keep a call in flight.
QCoro::Task<void> whileHeld(const bool* held)
{
    for (int look = 0; *held && look < 4000; ++look)
        co_await QCoro::sleepFor(std::chrono::milliseconds(5));
}

/// The pairing service, the ladder and the window layer as scripts; everything else inert.
struct Script {
    std::deque<ViewerAPI::DevicesWithEvidence> answers; // the last one repeats
    int listCalls = 0;
    bool holdListing = false;
    std::map<std::string, std::deque<ViewerAPI::ConnectResult>> mints; // by device id; last repeats
    std::vector<std::string> mintCalls;
    std::vector<ViewerDevice> mintedDevices;
    bool holdFirstMint = false;
    std::vector<std::string> linkCalls;
    std::vector<std::string> redeemCalls;
    std::optional<std::string> linkURL = "https://relay.example/connect?room=r";
    bool active = true;
    std::string myId;
    std::set<std::string> reserved;
    std::vector<std::vector<std::string>> asked;
    std::vector<std::chrono::milliseconds> sleeps;
    ViewerModelServices::SavedList saved;
    std::vector<std::vector<std::string>> automatic;
    AutoStart autoStart { platform::Defaults::standard() };
    // The model's connect attempts go to a journal of the test's own, written at once.
    QTemporaryDir journalHome;
    std::unique_ptr<UsageStore> journal = [this] {
        auto settings = UsageStore::Settings::standard();
        settings.home = journalHome.path().toStdString();
        settings.flushInterval = 0;
        return std::make_unique<UsageStore>(std::move(settings));
    }();
    /// The outcome word of the last connect attempt the journal recorded ("" for none).
    std::string lastConnectOutcome()
    {
        journal->waitIdle(std::chrono::seconds(5));
        journal->waitIdle(std::chrono::seconds(5));
        const auto outcomes = kovra::test::journalEvents(journal->journalPath(), "connect.");
        return outcomes.empty() ? std::string() : outcomes.back()["id"].get<std::string>().substr(8);
    }

    ViewerModelServices services()
    {
        auto s = ViewerModelServices::standard();
        s.viewersHere = [] { return std::vector<std::string> {}; };
        s.pairingsUnread = [] { return false; };
        s.retryPendingGrants = []() -> QCoro::Task<bool> { co_return false; };
        s.sweepAccountPairing
            = [](std::vector<ViewerDevice>, std::optional<std::set<std::string>>) -> QCoro::Task<bool> {
            co_return false;
        };
        s.listDevices = [this]() -> QCoro::Task<ViewerAPI::DevicesWithEvidence> {
            ++listCalls;
            auto answer = answers.size() > 1 ? answers.front()
                : answers.empty()            ? listed({})
                                             : answers.front();
            if (answers.size() > 1)
                answers.pop_front();
            const auto holding = whileHeld(&holdListing);
            co_await holding;
            co_return answer;
        };
        s.mint = [this](ViewerDevice device, bool, parlane::CancelToken) -> QCoro::Task<ViewerAPI::ConnectResult> {
            mintCalls.push_back(device.deviceId);
            mintedDevices.push_back(device);
            auto& queue = mints[device.deviceId];
            ViewerAPI::ConnectResult result;
            if (!queue.empty()) {
                result = queue.front();
                if (queue.size() > 1)
                    queue.pop_front();
            }
            if (mintCalls.size() == 1 && holdFirstMint) {
                const auto holding = whileHeld(&holdFirstMint);
                co_await holding;
            }
            co_return result;
        };
        s.linkSessionURL = [this](ViewerLink::Parsed link) -> QCoro::Task<std::optional<std::string>> {
            linkCalls.push_back(link.room);
            co_return linkURL;
        };
        s.redeemOrQueue
            = [this](std::string secret) -> QCoro::Task<std::optional<ViewerModelServices::Redeemed>> {
            redeemCalls.push_back(secret);
            co_return std::nullopt;
        };
        s.appIsActive = [this] { return active; };
        s.appleHost = [](const ViewerDevice&) { return std::optional<std::string> {}; };
        s.lanHostname = [](const ViewerDevice&) { return std::optional<std::string> {}; };
        s.thisDeviceId = [this] { return myId; };
        s.nativeCreds = [](const std::string&) { return std::optional<NativeSeatCreds> {}; };
        s.hasAdoptableSeat = [](const std::string&) { return false; };
        s.frontSessionWindow = [](const std::string&, const std::string&, OpenOrigin) { return false; };
        s.reserveOpen = [this](const std::string& id) { return reserved.insert(id).second; };
        s.beginFreshSession = [](const std::string&, const std::string&) {};
        s.personAsked = [this](const std::vector<std::string>& ids) { asked.push_back(ids); };
        s.sleep = [this](std::chrono::milliseconds span) -> QCoro::Task<void> {
            sleeps.push_back(span);
            co_return;
        };
        s.takeSavedSessions = [this] { return std::exchange(saved, {}); };
        s.secondsSinceInput = [] { return std::optional<double>(5); };
        s.markAutomaticOpens = [this](const std::vector<std::string>& ids) { automatic.push_back(ids); };
        s.autoStart = &autoStart;
        s.connectBegan = [this](const std::string& device) { return journal->connectBegan(device); };
        s.connectEnded = [this](const std::string& device, int token, UsageConnectOutcome outcome) {
            journal->connectEnded(device, token, outcome);
        };
        return s;
    }
};

ViewerAPI::ConnectResult minted(const std::string& url)
{
    return { QUrl(QString::fromStdString(url)), std::nullopt };
}

ViewerAPI::ConnectResult refused(MintRetry::Verdict verdict)
{
    return { std::nullopt, verdict };
}

class ViewerModelTest : public ::testing::Test {
protected:
    std::unique_ptr<ViewerModel> make()
    {
        auto m = std::make_unique<ViewerModel>(script.services());
        m->openSession = [this](const SessionRequest& r) { opened.push_back(r); };
        return m;
    }
    void settle(ViewerModel& m)
    {
        pumpUntil(
            [&] { return !m.loading.get() && m.rosterState->phase != ViewerModel::RosterPhase::fetching; });
        kovra::test::drainEvents();
    }

    kovra::test::TempHome home;
    Script script;
    std::vector<SessionRequest> opened;
};

TEST_F(ViewerModelTest, RefreshKeepsWhatAFailedOrEmptyListingCannotReplace)
{
    RosterCache::save({ mac("a", "Alpha") });
    struct Case {
        ViewerAPI::DevicesWithEvidence answer;
        std::optional<std::string> email;
        std::vector<std::string> viewersHere;
        std::vector<std::string> shown;
        bool stillCached;
        std::optional<std::string> error;
    };
    const std::vector<Case> cases {
        // The devices already known stay and no error shows; the state carries the reason.
        { unreachable("a timeout"), std::nullopt, {}, { "a" }, true, std::nullopt },
        { listed({}), std::nullopt, {}, {}, true,
            "No devices to open from here yet. Paste a pair link into a Connect field, or sign in to see "
            "every "
            "device on your account." },
        // Paired the other way round: a viewer of this computer is no device to open from here,
        // and the line says who it is rather than that nothing is paired.
        { listed({}), std::nullopt, { "Pat's Laptop" }, {}, true,
            "No devices to open from here yet; Pat's Laptop is viewing this computer now. Paste a pair link "
            "into a Connect field, or sign in to see every device on your account." },
        { listed({}), std::nullopt, { "Pat's Laptop", "Desk", "Den" }, {}, true,
            "No devices to open from here yet; Pat's Laptop, Desk and Den are viewing this computer now. "
            "Paste "
            "a pair link into a Connect field, or sign in to see every device on your account." },
        { listed({}), "pat@example.org", {}, {}, true,
            "No devices are on your Ostrel account yet (signed in with pat@example.org). Install Kovra on "
            "the computer "
            "you want to reach and sign in there." },
        { listed({ mac("a", "Alpha"), mac("b", "Beta") }), std::nullopt, { "Pat's Laptop" }, { "a", "b" },
            false, std::nullopt },
    };
    for (const Case& c : cases) {
        script.answers = { c.answer };
        auto services = script.services();
        services.signedInEmail = [&] { return c.email; };
        services.viewersHere = [&] { return c.viewersHere; };
        ViewerModel m(services);
        ASSERT_TRUE(m.dashboard().rosterIsCached.get()); // the cached roster shows before any listing
        m.refresh();
        settle(m);
        EXPECT_FALSE(m.loading.get());
        std::vector<std::string> shown;
        for (const auto& d : m.devices())
            shown.push_back(d.deviceId);
        EXPECT_EQ(shown, c.shown);
        EXPECT_EQ(m.dashboard().rosterIsCached.get(), c.stillCached);
        EXPECT_EQ(m.errorText.get(), c.error);
        // Only a listing with devices rewrites the cache; the last one leaves two behind.
        EXPECT_EQ(RosterCache::load().size(), c.stillCached ? 1u : 2u);
        if (!c.stillCached)
            RosterCache::save({ mac("a", "Alpha") });
    }
}

// An empty listing while the keyring holding the grants did not open says so, not that nothing
// is paired.
TEST_F(ViewerModelTest, AnEmptyListingWithTheGrantsUnreadSaysTheKeyringIsLocked)
{
    script.answers = { listed({}) };
    auto services = script.services();
    services.pairingsUnread = [] { return true; };
    ViewerModel m(services);
    m.refresh();
    settle(m);
    ASSERT_TRUE(m.errorText.get());
    EXPECT_EQ(*m.errorText.get(),
        "Your paired devices cannot be listed: the keyring that holds them is locked or not answering. "
        "Unlock it (the desktop's passwords and keys), then Refresh.");
}

// A viewer that connects after the listing: the empty-roster line names it, and forgets it when it
// goes, where the line once stayed as the listing left it. Other lines are not touched.
TEST_F(ViewerModelTest, TheEmptyRosterLineFollowsTheViewersOfThisComputer)
{
    script.answers = { listed({}) };
    std::vector<std::string> viewers;
    std::function<void()> changed;
    int stopped = 0;
    auto services = script.services();
    services.viewersHere = [&] { return viewers; };
    services.watchViewersHere = [&](std::function<void()> call) -> std::function<void()> {
        changed = std::move(call);
        return [&] { ++stopped; };
    };
    {
        ViewerModel m(services);
        m.refresh();
        settle(m);
        ASSERT_TRUE(changed);
        ASSERT_TRUE(m.errorText.get());
        EXPECT_EQ(m.errorText.get()->find("viewing"), std::string::npos) << *m.errorText.get();
        viewers = { "Pat's Laptop" };
        changed();
        ASSERT_TRUE(m.errorText.get());
        EXPECT_NE(m.errorText.get()->find("Pat's Laptop is viewing this computer now"), std::string::npos)
            << *m.errorText.get();
        viewers.clear();
        changed();
        EXPECT_EQ(m.errorText.get()->find("viewing"), std::string::npos) << *m.errorText.get();
        m.errorText.set(std::string("Could not reach the Kovra service"));
        viewers = { "Desk" };
        changed();
        EXPECT_EQ(m.errorText.get(), std::optional<std::string>("Could not reach the Kovra service"));
    }
    EXPECT_EQ(stopped, 1); // the model stops watching when it goes
}

TEST_F(ViewerModelTest, ConcurrentRefreshesShareOneListingAndPushesCoalesce)
{
    script.answers = { listed({ mac("a", "Alpha") }) };
    script.holdListing = true;
    auto m = make();
    m->refresh();
    m->refresh();
    m->refreshQuietly();
    pumpUntil([&] { return script.listCalls > 0; });
    script.holdListing = false;
    settle(*m);
    EXPECT_EQ(script.listCalls, 1);
    ASSERT_EQ(m->devices().size(), 1u);

    // One push starts a re-list; three more during it cause exactly one further pass.
    script.answers = { listed({ mac("a", "Alpha"), mac("b", "Beta") }) };
    script.holdListing = true;
    m->rosterChanged("hello");
    pumpUntil([&] { return script.listCalls == 2; });
    m->rosterChanged("push");
    m->rosterChanged("push");
    NotificationCenter::shared().post("kovra.rosterChanged", std::string("push"));
    script.holdListing = false;
    ASSERT_TRUE(pumpUntil([&] { return logged("device list re-list (hello)") && script.listCalls >= 3; }));
    kovra::test::drainEvents();
    pumpUntil([] { return false; }, std::chrono::milliseconds(100));
    EXPECT_EQ(script.listCalls, 3);
    EXPECT_TRUE(logged("now shows Beta"));
}

TEST_F(ViewerModelTest, AnAccountSweepThatChangedGrantsListsOnceMore)
{
    for (const bool changed : { false, true }) {
        script.listCalls = 0;
        script.answers = { listed({ mac("a", "Alpha") }) };
        auto services = script.services();
        services.sweepAccountPairing
            = [changed](std::vector<ViewerDevice>,
                  std::optional<std::set<std::string>>) -> QCoro::Task<bool> { co_return changed; };
        ViewerModel m(services);
        kovra::test::waitFor(m.fetchWithAccountSweep());
        EXPECT_EQ(script.listCalls, changed ? 2 : 1);
    }
}

TEST_F(ViewerModelTest, LinksAreHeldUntilTheRosterAnswersThenOpened)
{
    script.answers = { listed({ mac("a", "Alpha") }) };
    script.mints["a"] = { minted("https://relay.example/connect?room=kovra-a&token=t") };
    auto m = make();

    // A link with its own server and token goes at once, even before any listing.
    m->routeLink("kovradesktop://open?room=kovra-x&url=wss%3A%2F%2Frelay.example&token=t", false, false);
    ASSERT_TRUE(pumpUntil([&] { return opened.size() == 1; }));
    EXPECT_EQ(script.listCalls, 0);
    EXPECT_EQ(opened[0].deviceId, "kovra-x");
    EXPECT_EQ(opened[0].name, "Unknown device");

    // A room nobody lists yet is held, logged with its room, and decided after the listing: the
    // listed owner opens through the ladder under its own name.
    script.holdListing = true;
    m->routeLink("kovra-a", false, false);
    EXPECT_EQ(m->pendingLink(), std::optional<std::string>("kovra-a"));
    EXPECT_TRUE(logged("url: holding this link until the device list answers (room kovra-a)"));
    EXPECT_EQ(script.listCalls, 1); // the hold started the listing
    script.holdListing = false;
    ASSERT_TRUE(pumpUntil([&] { return opened.size() == 2; }));
    EXPECT_FALSE(m->pendingLink());
    EXPECT_TRUE(logged("url: the device list answered; re-deciding the held link"));
    EXPECT_EQ(opened[1].deviceId, "a");
    EXPECT_EQ(opened[1].name, "Alpha");
    EXPECT_EQ(opened[1].url, "https://relay.example/connect?room=kovra-a&token=t");
    EXPECT_EQ(m->dashboard().connecting.get(), std::nullopt);
}

TEST_F(ViewerModelTest, AHeldLinkAfterAFailedListingOffersARetryAndAnEmptyRoomIsUnnamed)
{
    script.answers = { unreachable("a refused connection") };
    auto m = make();
    m->refresh();
    settle(*m);
    m->routeLink("", true, false);
    EXPECT_EQ(m->errorText.get(),
        std::optional<std::string>(
            "Could not reach the Kovra service to look up that computer (a refused connection)."));
    EXPECT_TRUE(logged("url: Could not reach the Kovra service to look up that computer (a refused connection)."));
    ASSERT_TRUE(m->retryConnect.get());
    // The retry routes the link again as if typed inside the app: held, and a new listing starts.
    const int before = script.listCalls;
    script.holdListing = true;
    m->runRetry();
    EXPECT_TRUE(m->pendingLink());
    EXPECT_TRUE(logged("url: holding this link until the device list answers (room unnamed)"));
    EXPECT_EQ(script.listCalls, before + 1);
    script.holdListing = false;
    settle(*m);
    EXPECT_FALSE(m->pendingLink()); // decided once after that listing
}

TEST_F(ViewerModelTest, SchemeLinksInTheBackgroundOpenOnlyForListedDevicesOrFrontOne)
{
    script.answers = { listed({ mac("a", "Alpha") }) };
    script.mints["a"] = { minted("https://relay.example/connect?room=kovra-a") };
    auto m = make();
    m->refresh();
    settle(*m);
    script.active = false;
    struct Case {
        std::string link;
        bool opens;
    };
    const std::vector<Case> cases {
        { "kovradesktop://open?room=kovra-a", true }, // a listed device without a secret
        { "kovradesktop://open?room=kovra-z", false }, { "kovradesktop://open?room=kovra-z&front=1", true },
        { "kovradesktop://open?room=kovra-z#front=1", false }, // the fragment does not count
    };
    for (const Case& c : cases) {
        const std::size_t before = opened.size();
        script.reserved.clear();
        script.sleeps.clear();
        m->routeLink(c.link, false, true);
        ASSERT_TRUE(pumpUntil([&] { return !m->dashboard().connecting.get(); })) << c.link;
        EXPECT_EQ(opened.size(), before + (c.opens ? 1 : 0)) << c.link;
        if (!c.opens) {
            EXPECT_FALSE(script.sleeps.empty()); // it waited for the app to come forward
            EXPECT_EQ(m->errorText.get(), std::nullopt);
        }
    }
    EXPECT_TRUE(
        logged("url: not opening a window for kovra-z (Unknown device): the link arrived while Kovra was "
               "in the background; no listed device owns that room (add front=1 to open it anyway)"));
    EXPECT_EQ(script.lastConnectOutcome(), "abandoned");

    // Not a link at all, and a mint that gives no page.
    m->connectLink("kovradesktop://open?token=t", false);
    ASSERT_TRUE(pumpUntil([&] { return m->errorText.get().has_value(); }));
    EXPECT_EQ(
        m->errorText.get(), std::optional<std::string>("That doesn't look like a valid room or pair link."));
    script.linkURL.reset();
    m->connectLink("kovra-q", false);
    ASSERT_TRUE(pumpUntil([&] { return m->retryConnect.get().has_value(); }));
    EXPECT_EQ(m->errorText.get(),
        std::optional<std::string>(
            "Could not reach the Kovra service to open that computer. Check the connection and try again."));

    // A pair link while the service does not answer: the room does not open, the pairing is kept.
    script.redeemCalls.clear();
    m->connectLink("kovradesktop://open?room=kovra-p#secret=the-hosts-secret", false);
    ASSERT_TRUE(pumpUntil([&] { return !script.redeemCalls.empty(); }));
    EXPECT_EQ(script.redeemCalls, std::vector<std::string> { "the-hosts-secret" });
}

TEST_F(ViewerModelTest, ANewerOpenSupersedesTheOlderAndAnUnansweredMintIsRetriedOnce)
{
    const auto alpha = mac("a", "Alpha");
    script.mints["a"] = { minted("https://relay.example/connect?room=kovra-a&n=1") };
    script.holdFirstMint = true;
    auto m = make();
    m->connect(alpha, false);
    pumpUntil([&] { return script.mintCalls.size() == 1; });
    m->connect(alpha, false);
    ASSERT_TRUE(pumpUntil([&] { return opened.size() == 1; }));
    script.holdFirstMint = false;
    ASSERT_TRUE(
        pumpUntil([] { return logged("viewer: a superseded connect for Alpha finished and was dropped"); }));
    EXPECT_EQ(opened.size(), 1u);
    EXPECT_EQ(script.lastConnectOutcome(), "abandoned");
    EXPECT_EQ(m->beginConnectAttempt("a"), 3);

    // The token service does not answer twice: one automatic retry after 5 s, then the final text.
    script.mints["a"] = { refused(MintRetry::Verdict::serviceUnreachable) };
    script.sleeps.clear();
    m->connect(alpha, false);
    ASSERT_TRUE(pumpUntil([&] { return script.mintCalls.size() == 4; }));
    pumpUntil([&] { return !m->dashboard().connecting.get(); });
    EXPECT_EQ(script.sleeps, (std::vector<std::chrono::milliseconds> { std::chrono::seconds(5) }));
    EXPECT_EQ(m->errorText.get(),
        std::optional<std::string>(
            MintRetry::message(MintRetry::Verdict::serviceUnreachable, "Alpha", false)));
    kovra::test::drainEvents();
    EXPECT_EQ(script.mintCalls.size(), 4u);

    // After a success the allowance comes back.
    script.mints["a"] = { minted("https://relay.example/connect?room=kovra-a&n=2") };
    script.reserved.clear();
    m->runRetry();
    ASSERT_TRUE(pumpUntil([&] { return opened.size() == 2; }));
    script.mints["a"] = { refused(MintRetry::Verdict::serviceUnreachable) };
    script.sleeps.clear();
    m->connect(alpha, false);
    ASSERT_TRUE(pumpUntil([&] { return script.mintCalls.size() == 7; }));
    EXPECT_EQ(script.sleeps.size(), 1u);
}

// A device just paired opens only once the listing answered, on its listed row: the LAN addresses
// the host published reach the ladder of the first session. A listing without it opens the
// pairing's own row.
TEST_F(ViewerModelTest, APairedDeviceOpensOnItsListedRowOnceTheListingAnswered)
{
    auto fromPoll = mac("a", "Alpha");
    auto listedRow = fromPoll;
    listedRow.lanIps = std::vector<std::string> { "192.168.77.10" };
    script.mints["a"] = { minted("http://192.168.77.10:7883/viewer.html?room=kovra-a") };
    script.mints["b"] = { minted("https://relay.example/connect?room=kovra-b") };
    auto m = make();
    settle(*m);
    script.answers = { listed({ listedRow }) };
    script.holdListing = true;
    const int listsBefore = script.listCalls;
    m->connectPaired(fromPoll);
    ASSERT_TRUE(pumpUntil([&] { return script.listCalls > listsBefore; }));
    kovra::test::drainEvents();
    EXPECT_TRUE(script.mintCalls.empty()) << "the ladder ran before the listing answered";
    script.holdListing = false;
    ASSERT_TRUE(pumpUntil([&] { return opened.size() == 1; }));
    ASSERT_EQ(script.mintedDevices.size(), 1u);
    EXPECT_EQ(script.mintedDevices[0].lanIps, listedRow.lanIps);

    m->connectPaired(mac("b", "Beta"));
    ASSERT_TRUE(pumpUntil([&] { return opened.size() == 2; }));
    EXPECT_EQ(script.mintedDevices.back().deviceId, "b");
    EXPECT_FALSE(script.mintedDevices.back().lanIps);
}

TEST_F(ViewerModelTest, TheGateRefusesOwnRoomAndRepeatsAndBatchesOpenEachDeviceOnce)
{
    script.myId = "me";
    auto m = make();
    const SessionRequest own { "kovra-me", "This computer", "https://relay.example/connect?room=kovra-me", {},
        false, false };
    m->deliver(own, "test", false, OpenOrigin::person);
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(logged("viewer: not opening This computer (kovra-me), reason=test: that is this computer's own room"));

    const SessionRequest other { "b", "Beta", "https://relay.example/connect?room=kovra-b", {}, false,
        false };
    m->deliver(other, "test", false, OpenOrigin::person);
    m->deliver(other, "test", false, OpenOrigin::person);
    EXPECT_EQ(opened.size(), 1u);
    EXPECT_TRUE(
        logged("viewer: Beta is already opening (asked 8s ago or less); not opening a second window"));

    // Native-seat credentials for the page are handed on before any window decision.
    std::vector<Notification> adopted;
    auto watch = NotificationCenter::shared().observe(
        "kovraSeatAdoptCreds", std::nullopt, [&](const Notification& n) { adopted.push_back(n); });
    auto services = script.services();
    services.nativeCreds = [](const std::string&) {
        return std::optional<NativeSeatCreds>({ "wss://s", "tok", "LAN" });
    };
    ViewerModel withSeat(services);
    withSeat.deliver({ "c", "Gamma", "https://relay.example/connect?room=kovra-c", {}, false, false }, "t",
        false, OpenOrigin::link);
    ASSERT_EQ(adopted.size(), 1u);
    EXPECT_EQ(adopted[0].object, std::optional<std::string>("c"));
    EXPECT_EQ(adopted[0].userInfo["leg"], "LAN");
    EXPECT_EQ(
        withSeat.session.get(), std::optional<std::string>("https://relay.example/connect?room=kovra-c"));

    // A batch: a repeated device counts once; failures share one sentence and one "Try again".
    script.reserved.clear();
    opened.clear();
    script.mints["d"] = { minted("https://relay.example/connect?room=kovra-d") };
    script.mints["e"] = { refused(MintRetry::Verdict::serviceRefused) };
    m->connectTogether({ mac("d", "Delta"), mac("e", "Echo"), mac("d", "Delta") }, false, true);
    ASSERT_TRUE(pumpUntil([&] { return m->dashboard().multiConnecting->empty() && m->retryConnect.get(); }));
    ASSERT_EQ(opened.size(), 1u);
    EXPECT_TRUE(logged("reason=open together (2 devices)"));
    EXPECT_EQ(m->errorText.get(),
        std::optional<std::string>(
            MintRetry::batchMessage({ MintRetry::Verdict::serviceRefused }, { "Echo" }, false)));
    EXPECT_EQ(script.asked.back(), (std::vector<std::string> { "d", "e" }));
}

TEST_F(ViewerModelTest, ReopenAndAutoStartRunOnceOnTheFirstRosterWithDevices)
{
    script.saved.entries = { { "kovra-a", true, false }, { "b", false, false }, { "gone", false, false } };
    script.saved.offerOnly = true;
    script.autoStart.deviceIds = { "b", "c", "left" };
    script.mints["c"] = { minted("https://relay.example/connect?room=kovra-c") };
    auto m = make();

    m->fireReopenAfterUpdateOnce({});
    m->fireAutoStartOnce({});
    EXPECT_FALSE(script.saved.entries.empty()); // an empty roster consumes nothing

    const std::vector<ViewerDevice> roster { mac("a", "Alpha"), mac("b", "Beta"), mac("c", "Gamma") };
    m->fireReopenAfterUpdateOnce(roster);
    m->fireAutoStartOnce(roster);
    EXPECT_TRUE(logged("update: reopen skipped a: saved over 600s ago, offered"));
    EXPECT_TRUE(logged(
        "update: reopening 0 session(s) closed by the update relaunch (3 already open or no longer listed)"));
    EXPECT_TRUE(logged("update: offering 2 session(s) as a one-tap Reopen"));
    // "b" was saved (only offered), so auto-start opens just "c"; "left" leaves the stored set.
    EXPECT_TRUE(logged("auto-start: opening 1 device(s) with control: Gamma"));
    EXPECT_EQ(script.autoStart.deviceIds, (std::set<std::string> { "b", "c" }));
    ASSERT_TRUE(pumpUntil([&] { return opened.size() == 1; }));
    EXPECT_EQ(opened[0].deviceId, "c");

    // The offer timer (3,600 s, run at once here) found the offer unchanged and emptied it; a
    // second roster runs neither pass again.
    EXPECT_TRUE(m->reopenOffer.get().empty());
    m->fireReopenAfterUpdateOnce(roster);
    m->fireAutoStartOnce(roster);
    EXPECT_EQ(opened.size(), 1u);
}

TEST_F(ViewerModelTest, AnAcceptedOfferSkipsDevicesOpenedNativelyMeanwhile)
{
    script.saved.entries = { { "kovra-a", true, true }, { "b", false, false } };
    auto services = script.services();
    services.secondsSinceInput = [] { return std::optional<double> {}; }; // idle time unreadable: offered
    std::set<std::string> native;
    services.openNativeSeats = [&] { return native; };
    bool hold = true;
    services.sleep = [&hold](std::chrono::milliseconds) -> QCoro::Task<void> {
        const auto holding = whileHeld(&hold);
        co_await holding;
    };
    script.mints["b"] = { minted("https://relay.example/connect?room=kovra-b") };
    ViewerModel m(services);
    m.openSession = [this](const SessionRequest& r) { opened.push_back(r); };
    m.fireReopenAfterUpdateOnce({ mac("a", "Alpha"), mac("b", "Beta") });
    EXPECT_TRUE(logged("update: reopen skipped a: driving, input unreadable: offered, not reopened"));
    ASSERT_EQ(m.reopenOffer.get().size(), 2u);
    EXPECT_EQ(m.reopenOffer.get()[0], (ViewerModel::ReopenOffer { mac("a", "Alpha"), true }));

    native = { "a" };
    m.acceptReopenOffer();
    EXPECT_TRUE(logged("update: reopen offer accepted for 1 session(s)"));
    ASSERT_TRUE(pumpUntil([&] { return opened.size() == 1; }));
    EXPECT_EQ(opened[0].deviceId, "b");
    m.dismissReopenOffer(); // nothing left: no line, still empty
    EXPECT_TRUE(m.reopenOffer.get().empty());
    hold = false;
    pumpUntil([] { return false; }, std::chrono::milliseconds(50));
    EXPECT_TRUE(m.reopenOffer.get().empty());
}

// A driving session that was in front is reopened; the app is said to come forward only where it
// can: the program's own way, with no window shown, claims nothing.
TEST_F(ViewerModelTest, AFrontDrivingSessionIsReopenedAndTheAppComesForwardOnlyWhereItCan)
{
    script.saved.entries = { { "kovra-a", true, true } };
    script.mints["a"] = { minted("https://relay.example/connect?room=kovra-a") };
    auto m = make();
    m->fireReopenAfterUpdateOnce({ mac("a", "Alpha") });
    EXPECT_TRUE(logged("update: reopening 1 session(s) closed by the update relaunch"));
    ASSERT_TRUE(pumpUntil([&] { return opened.size() == 1; }));
    EXPECT_EQ(opened[0].deviceId, "a");
    EXPECT_FALSE(logged("update: brought Kovra forward before reopening"));

    // With a way to bring the app forward: before reopening, and again once the app lost the front.
    script.saved.entries = { { "b", true, true } };
    script.mints["b"] = { minted("https://relay.example/connect?room=kovra-b") };
    script.active = false;
    auto services = script.services();
    int activations = 0;
    services.activateApp = [&activations] { return ++activations > 0; };
    ViewerModel forward(services);
    forward.openSession = [this](const SessionRequest& r) { opened.push_back(r); };
    forward.fireReopenAfterUpdateOnce({ mac("b", "Beta") });
    ASSERT_TRUE(pumpUntil([&] { return opened.size() == 2 && activations == 2; }));
    EXPECT_TRUE(
        logged("update: brought Kovra forward before reopening (Kovra was in front before the relaunch)"));
    EXPECT_TRUE(
        logged("update: brought the reopened session forward again (Kovra lost the front while reopening)"));
}

// The program's own way forward: with a window of the app shown there is one to bring forward,
// before the session that was in front is reopened.
TEST_F(ViewerModelTest, ReopeningBringsTheAppsShownWindowForward)
{
    QWidget window;
    window.show();
    ASSERT_TRUE(QTest::qWaitForWindowExposed(&window));
    script.saved.entries = { { "kovra-a", true, true } };
    script.mints["a"] = { minted("https://relay.example/connect?room=kovra-a") };
    // The log is the process's: only this case's line counts.
    const auto forwardLines = [] {
        const auto lines = DiagLog::shared().lines();
        return std::count_if(lines.begin(), lines.end(), [](const std::string& line) {
            return line.find("update: brought Kovra forward before reopening") != std::string::npos;
        });
    };
    const auto before = forwardLines();
    auto m = make();
    m->fireReopenAfterUpdateOnce({ mac("a", "Alpha") });
    EXPECT_EQ(forwardLines(), before + 1);
    ASSERT_TRUE(pumpUntil([&] { return opened.size() == 1; }));
}

// The program's own answers (not the script's): this computer's identity, the native seats open
// now and the devices the keeper holds open.
TEST_F(ViewerModelTest, TheProgramsOwnIdentitySeatsAndKeeperGuardOpeningAndReopening)
{
    struct Seat : AdoptableSeat {
        bool hasStarted() const override { return true; }
        bool hasStopped() const override { return false; }
    };
    auto services = script.services();
    const auto standard = ViewerModelServices::standard();
    services.thisDeviceId = standard.thisDeviceId;
    services.openNativeSeats = standard.openNativeSeats;
    services.keptConnectedIds = standard.keptConnectedIds;
    services.secondsSinceInput = [] { return std::optional<double> {}; }; // idle time unreadable: offered
    bool hold = true; // the offer's hour stays ahead
    services.sleep = [&hold](std::chrono::milliseconds) -> QCoro::Task<void> {
        const auto holding = whileHeld(&hold);
        co_await holding;
    };
    ViewerModel m(services);
    m.openSession = [this](const SessionRequest& r) { opened.push_back(r); };

    const std::string me = account::DeviceIdentity::id();
    m.deliver({ "kovra-" + me, "Here", "https://relay.example/connect?room=kovra-" + me, {}, false, false },
        "test", false, OpenOrigin::person);
    EXPECT_TRUE(opened.empty());
    EXPECT_TRUE(
        logged("viewer: not opening Here (kovra-" + me + "), reason=test: that is this computer's own room"));

    const auto seat = std::make_shared<Seat>();
    OpenSeats::shared().registerSeat(seat, "kovra-a");
    KeepConnected::shared().toggle("b", "Beta");
    script.saved.entries = { { "kovra-a", true, false }, { "b", false, false }, { "c", false, false } };
    m.fireReopenAfterUpdateOnce({ mac("a", "Alpha"), mac("b", "Beta"), mac("c", "Gamma") });
    KeepConnected::shared().toggle("b", "Beta");
    // "a" is open in a native seat, "b" is the keeper's: only "c" is offered.
    ASSERT_EQ(m.reopenOffer.get().size(), 1u);
    EXPECT_EQ(m.reopenOffer.get()[0].device.deviceId, "c");
    hold = false;
    pumpUntil([] { return false; }, std::chrono::milliseconds(50));
}

TEST_F(ViewerModelTest, AMacOnTheLanGoesToTheDesktopViewerOnlyWhenAsked)
{
    auto services = script.services();
    services.lanHostname = [](const ViewerDevice&) { return std::optional<std::string>("mac.local"); };
    services.offerAppleEngine = [] { return true; };
    services.bestPathNow = [](std::string) -> QCoro::Task<PathVerdict> {
        PathVerdict verdict;
        PeerPathChoice choice;
        choice.address = "192.168.1.9";
        choice.pathName = "Ethernet";
        choice.rttMs = 0.42;
        verdict.choice = choice;
        co_return verdict;
    };
    std::vector<std::string> handed;
    services.openScreenSharing = [&](const std::string& host) {
        handed.push_back(host);
        return true;
    };
    ViewerModel m(services);
    struct Case {
        ViewerDevice device;
        std::optional<bool> useApple;
        bool handedOff;
    };
    const std::vector<Case> cases {
        { mac("a", "Alpha"), std::nullopt, false }, // "viewer_native_mac_lan" absent
        { mac("a", "Alpha"), true, true },
        { mac("p", "Pea", "Windows"), true, false },
    };
    for (const Case& c : cases) {
        const auto mints = script.mintCalls.size();
        handed.clear();
        m.connect(c.device, c.useApple);
        ASSERT_TRUE(pumpUntil([&] { return !handed.empty() || script.mintCalls.size() > mints; }));
        EXPECT_EQ(!handed.empty(), c.handedOff) << c.device.name;
    }
    m.connect(mac("a", "Alpha"), true);
    ASSERT_TRUE(pumpUntil([&] { return m.errorText.get().has_value(); }));
    EXPECT_EQ(m.errorText.get(),
        std::optional<std::string>(
            "Opened Alpha in your VNC viewer over Ethernet (0.4 ms) (a separate app). To stay inside Kovra, right-click the device and choose \u201cControl "
            "with Kovra\u201d."));
    EXPECT_EQ(handed, (std::vector<std::string> { "192.168.1.9" }));
}

} // namespace
