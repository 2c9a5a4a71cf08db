// The cloud stand-in under hostile callers. The bearer ships in every copy of the app, so anyone
// holds it: floods of viewer mints for rooms nobody registered or with huge names, guessed pairing
// codes from one address and from many, heaps of pairing requests. Each case runs against a live
// instance on loopback and checks that the service stays up, still serves others, and holds a
// bounded amount (its own counters and its state file), never a timed threshold.
#include "cloud_service.h"
#include "platform/crypto.h"
#include "platform/utf8_cut.h"
#include "support/async_wait.h"

#include <QFile>
#include <QFileInfo>

#include <string>
#include <vector>

namespace kovra::cloud {
namespace {

using namespace std::chrono_literals;
using test::pumpUntil;

class CloudHostile : public CloudService {
protected:
    void adjust(CloudSettings& settings) override
    {
        settings.heldWakes.rooms = 8;
        settings.heldWakes.age = 1s;
        settings.pairing.triesPerCaller = 10;
        settings.pairing.triesOverall = 40;
        settings.pairing.requestsHeld = 20;
        settings.pairing.requestLife = 1s;
        // Request lives run on this clock, stepped by the cases: on a loaded machine the requests
        // of one case can take longer than a life to make.
        settings.pairing.clock = [this] { return pairingNow; };
        settings.registrations.perCaller = 25;
        settings.registrations.overall = 60;
        settings.registrations.perAccount = 4;
        settings.devices.grantsPerRoom = 20;
        settings.helpLinksPerCaller = 4;
        settings.helpLinksHeld = 12;
    }

    std::chrono::steady_clock::time_point pairingNow = std::chrono::steady_clock::now();

    static QHostAddress caller(int n) { return QHostAddress(QString("127.0.0.%1").arg(n)); }

    /// Registers a new device from `from`; the status.
    int registerFrom(const std::string& id, const std::string& name, const QHostAddress& from,
        const std::string& account = {})
    {
        nlohmann::json body { { "deviceId", id }, { "installKey", "key-" + id }, { "name", name } };
        if (!account.empty())
            body["account"] = account;
        return post("/register", body.dump(), {}, true, from).status;
    }

    /// Mints a help link from `from`; its code (empty when refused).
    std::string mintHelp(const std::string& helper, const QHostAddress& from)
    {
        const auto reply = post("/helplink", nlohmann::json { { "helper", helper } }.dump(), {}, true, from);
        return reply.status == 200 ? reply.body.value("code", "") : std::string();
    }

    int mintViewer(const std::string& room)
    {
        return post(
            "/token", nlohmann::json { { "room", room }, { "role", "viewer" }, { "identity", "v" } }.dump())
            .status;
    }

    /// Waits out `span` with the event loop running.
    static void idle(std::chrono::milliseconds span)
    {
        pumpUntil([] { return false; }, span);
    }

    /// Opens the room's wake line and answers whether a held wake was replayed on it (the line
    /// greets, replays, then answers a ping, in that order).
    bool replayedOnLine(const std::string& room, const QByteArray& installKey)
    {
        std::vector<std::string> received;
        auto wake = wakeLine(room, installKey, received);
        EXPECT_TRUE(pumpUntil([&] { return !received.empty(); }, 5s)) << room;
        wake->sendTextMessage("ping");
        EXPECT_TRUE(pumpUntil([&] { return received.back() == "pong"; }, 5s)) << room;
        return std::find(received.begin(), received.end(), R"({"wake":true,"replay":true})")
            != received.end();
    }

    qint64 stateFileBytes()
    {
        server->state().flush();
        return QFileInfo(QString::fromStdString(statePath())).size();
    }
};

// Mints for rooms no host registered, some with 100 kB names: each is answered as before, none is
// kept, the state file stays as small as the one registered host makes it, and that host's line
// still gets its wake.
TEST_F(CloudHostile, ViewerMintsForUnknownRoomsAreNotKept)
{
    const qint64 before = stateFileBytes();
    std::vector<std::string> rooms;
    for (int i = 0; i < 400; ++i)
        rooms.push_back("kovra-stranger" + std::to_string(i));
    for (int i = 0; i < 40; ++i)
        rooms.push_back("kovra-" + std::to_string(i) + std::string(100 * 1024, 'x'));
    int answered = 0;
    for (const auto& room : rooms)
        answered += mintViewer(room) == 200;
    EXPECT_EQ(answered, int(rooms.size()));
    EXPECT_EQ(server->state().heldWakeRooms(), 0u);
    EXPECT_EQ(stateFileBytes(), before);

    std::vector<std::string> received;
    auto wake = wakeLine("kovra-d1", "k1", received);
    ASSERT_TRUE(pumpUntil([&] { return received.size() == 1; }, 5s));
    EXPECT_EQ(mintViewer("kovra-d1"), 200);
    ASSERT_TRUE(pumpUntil([&] { return received.size() == 2; }, 5s));
    EXPECT_EQ(received[1], R"({"wake":true})");
}

// Registered rooms: at most the limit of rooms hold a wake, the stalest giving way, and a wake
// older than the limit is never replayed.
TEST_F(CloudHostile, HeldWakesAreBoundedInRoomsAndAge)
{
    for (int i = 0; i < 20; ++i) {
        const std::string id = "h" + std::to_string(i);
        ASSERT_EQ(
            post("/register", R"({"deviceId":")" + id + R"(","installKey":"key-)" + id + "\"}").status, 200);
        EXPECT_EQ(mintViewer("kovra-" + id), 200);
    }
    EXPECT_EQ(server->state().heldWakeRooms(), 8u);
    const auto file = nlohmann::json::parse(
        [&] {
            server->state().flush();
            QFile f(QString::fromStdString(statePath()));
            return f.open(QIODevice::ReadOnly) ? f.readAll().toStdString() : std::string();
        }(),
        nullptr, false);
    ASSERT_TRUE(file.is_object());
    EXPECT_EQ(file["heldWakes"].size(), 8u);
    EXPECT_TRUE(replayedOnLine("kovra-h19", "key-h19"));
    EXPECT_FALSE(replayedOnLine("kovra-h0", "key-h0"));

    idle(1500ms);
    EXPECT_FALSE(replayedOnLine("kovra-h18", "key-h18"));
    EXPECT_EQ(server->state().heldWakeRooms(), 0u);
}

// A burst of changes is one write, made after the burst and off the path that made the changes;
// a restart reads it.
TEST_F(CloudHostile, StateWritesCoalesce)
{
    pumpUntil([&] { return false; }, 200ms); // the registration's write
    server->state().flush();
    const int64_t writes = server->state().fileWrites();
    for (int i = 0; i < 500; ++i)
        server->state().holdWake("kovra-d1");
    EXPECT_EQ(server->state().fileWrites(), writes);
    ASSERT_TRUE(pumpUntil([&] { return server->state().fileWrites() == writes + 1; }, 5s));
    idle(200ms);
    EXPECT_EQ(server->state().fileWrites(), writes + 1);
    CloudState reloaded(statePath());
    EXPECT_EQ(reloaded.takeHeldWakes("kovra-d1"), 500);
}

// Guessed pairing codes: one address gets its limit of lookups, then 429 with a Retry-After, even
// for the right code; another address is still served; many addresses together meet the overall
// limit.
TEST_F(CloudHostile, PairingCodeGuessesAreLimited)
{
    server->offerPairingCode("ABC2DE", "d1");
    const QHostAddress guesser("127.0.0.1");
    std::vector<int> statuses;
    for (int i = 0; i < 30; ++i) {
        const auto reply = post("/pair/request-code",
            R"({"code":"ZZZ)" + std::to_string(100 + i) + R"(","name":"g"})", {}, true, guesser);
        statuses.push_back(reply.status);
        if (reply.status == 429) {
            EXPECT_TRUE(reply.raw.contains("\r\nRetry-After: 60\r\n")) << reply.raw.left(200).toStdString();
        }
    }
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 404), 10);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), 20);
    EXPECT_EQ(post("/pair/request-code", R"({"code":"ABC2DE","name":"g"})", {}, true, guesser).status, 429);
    EXPECT_EQ(post("/pair/request-code", R"({"code":"ABC2DE","name":"Laptop"})", {}, true,
                  QHostAddress("127.0.0.2"))
                  .status,
        200);

    // Ten lookups each from three more addresses: 41 in all, one past the overall limit.
    int refused = 0;
    for (int a = 3; a <= 5; ++a)
        for (int i = 0; i < 10; ++i)
            refused += post("/pair/request-code", R"({"code":"ZZZZZZ","name":"g"})", {}, true,
                           QHostAddress(QString("127.0.0.%1").arg(a)))
                           .status
                == 429;
    EXPECT_EQ(refused, 1);
    EXPECT_EQ(
        post("/pair/request-code", R"({"code":"ABC2DE","name":"g"})", {}, true, QHostAddress("127.0.0.9"))
            .status,
        429);
    EXPECT_EQ(post("/grant/check", R"({"gh":"00","room":"kovra-d1"})").status, 200);
}

// Requests with a valid code: at most the limit wait for one host, names are cut short, the book
// holds a bounded number in all, and waiting requests expire (then the host takes new ones).
TEST_F(CloudHostile, PendingPairingRequestsAreBounded)
{
    ASSERT_EQ(post("/register", R"({"deviceId":"d2","installKey":"k2"})").status, 200);
    server->offerPairingCode("ABC2DE", "d1");
    server->offerPairingCode("FGH3JK", "d2");
    const std::string longName(100 * 1024, 'n');
    int tries = 0;
    auto ask = [&](const std::string& code) {
        const QHostAddress from(QString("127.0.0.%1").arg(20 + tries++ / 10));
        return post("/pair/request-code", nlohmann::json { { "code", code }, { "name", longName } }.dump(),
            {}, true, from);
    };
    std::vector<std::string> rids;
    for (int i = 0; i < 16; ++i) {
        const auto reply = ask("ABC2DE");
        ASSERT_EQ(reply.status, 200) << i;
        rids.push_back(reply.body["rid"]);
    }
    const auto surplus = ask("ABC2DE");
    EXPECT_EQ(surplus.status, 429);
    EXPECT_TRUE(surplus.raw.contains("\r\nRetry-After: "));
    const auto listed = get("/pair/requests?deviceId=d1&installKey=k1", false);
    ASSERT_EQ(listed.body["requests"].size(), 16u);
    for (const auto& r : listed.body["requests"])
        EXPECT_LE(r["name"].get<std::string>().size(), 64u);

    // Another host's requests fill the book to its bound of 20.
    std::vector<int> other;
    for (int i = 0; i < 6; ++i)
        other.push_back(ask("FGH3JK").status);
    EXPECT_EQ(other, (std::vector<int> { 200, 200, 200, 200, 429, 429 }));
    EXPECT_EQ(server->pairing().requestsHeld(), 20u);

    pairingNow += 1200ms;
    EXPECT_EQ(get("/pair/poll?deviceId=d1&rid=" + rids[0]).body["status"], "expired");
    EXPECT_TRUE(get("/pair/requests?deviceId=d1&installKey=k1", false).body["requests"].empty());
    EXPECT_EQ(ask("ABC2DE").status, 200);
    EXPECT_LE(server->pairing().requestsHeld(), 20u);
}

// Texts cut to a byte budget inside a character, then written: the help link's helper name into
// its page, a nudge report's note into the state file. Each request is answered, the service
// stays up and the state file stays a document that reads back.
TEST_F(CloudHostile, TextsCutInsideACharacterAreAnsweredAndStored)
{
    const std::string e = "\xc3\xa9"; // é
    const std::string code = mintHelp(std::string(79, 'a') + e, caller(1));
    ASSERT_FALSE(code.empty());
    const auto page = get("/h/" + code, false);
    EXPECT_EQ(page.status, 200);
    EXPECT_TRUE(page.raw.contains(QByteArray(79, 'a') + " will see your screen"))
        << page.raw.right(300).toStdString();
    ASSERT_TRUE(server->helpLink(code));
    EXPECT_EQ(server->helpLink(code)->helper, std::string(79, 'a'));

    const std::string nudge = server->state().addNudge("d1", "wake", "viewer");
    const auto report = post("/device/nudge/result",
        nlohmann::json { { "deviceId", "d1" }, { "installKey", "k1" }, { "id", nudge }, { "ok", true },
            { "note", std::string(199, 'n') + e + e } }
            .dump());
    EXPECT_EQ(report.status, 200);
    server->state().flush();
    CloudState reloaded(statePath());
    ASSERT_TRUE(reloaded.nudge(nudge));
    EXPECT_EQ(reloaded.nudge(nudge)->note, std::string(199, 'n'));
    EXPECT_EQ(post("/grant/check", R"({"gh":"00","room":"kovra-d1"})").status, 200);
}

// Registrations of new device ids with 100 kB names: names are cut, each caller and everyone
// together register a bounded number of new devices in a window (a known device still refreshes),
// an account holds a bounded number, and overlong ids are refused; the state file stays small.
TEST_F(CloudHostile, RegistrationsAreBoundedInNamesDevicesAndAccounts)
{
    server->state().addAccountToken("acct");
    std::vector<int> ofAccount;
    for (int i = 0; i < 6; ++i)
        ofAccount.push_back(registerFrom("owned" + std::to_string(i), "o", caller(40 + i), "acct"));
    EXPECT_EQ(ofAccount, (std::vector<int> { 200, 200, 200, 200, 429, 429 }));

    const std::string huge(100 * 1024, 'n');
    std::vector<int> statuses;
    for (int i = 0; i < 40; ++i)
        statuses.push_back(registerFrom("flood" + std::to_string(i), huge, caller(30)));
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 200), 25);
    EXPECT_EQ(std::count(statuses.begin(), statuses.end(), 429), 15);
    EXPECT_EQ(registerFrom("flood0", "renamed", caller(30)), 200);
    ASSERT_TRUE(server->state().device("flood1"));
    EXPECT_LE(server->state().device("flood1")->name.size(), 128u);
    EXPECT_LT(stateFileBytes(), 64 * 1024);

    // Everyone together: 4 + 25 new devices so far, 25 more from another address, then the
    // overall limit of 60 refuses all but 6 of a third address's and every one of a fourth's.
    int accepted = 0;
    for (int i = 0; i < 25; ++i)
        accepted += registerFrom("second" + std::to_string(i), "s", caller(31)) == 200;
    EXPECT_EQ(accepted, 25);
    accepted = 0;
    for (int i = 0; i < 20; ++i)
        accepted += registerFrom("third" + std::to_string(i), "t", caller(32)) == 200;
    EXPECT_EQ(accepted, 6);
    EXPECT_EQ(registerFrom("fourth0", "f", caller(33)), 429);

    const auto overlong = post("/register",
        nlohmann::json { { "deviceId", std::string(200, 'd') }, { "installKey", "k" } }.dump(), {}, true,
        caller(50));
    EXPECT_EQ(overlong.status, 400);
}

// A host's pairing id redeemed over and over: it holds a bounded number of grants, and the ones
// it has keep working. Guessed pairing ids count with the code lookups, per caller and overall.
TEST_F(CloudHostile, PairingIdRedemptionsAreBoundedInGrantsAndGuesses)
{
    std::vector<std::string> grants;
    int refused = 0;
    for (int i = 0; i < 30; ++i) {
        const auto reply = post("/pair/redeem", R"({"pairing":"p1"})", {}, true, caller(60 + i / 5));
        if (reply.status == 200)
            grants.push_back(reply.body["grant"]);
        refused += reply.status == 429;
    }
    EXPECT_EQ(grants.size(), 20u);
    EXPECT_EQ(refused, 10);
    EXPECT_EQ(server->state().grantsFor("kovra-d1"), 20u);
    EXPECT_TRUE(server->state().grantHashOpens(sha256Hex(grants.front()), "kovra-d1"));

    std::vector<int> guesses;
    for (int i = 0; i < 12; ++i)
        guesses.push_back(
            post("/pair/redeem", R"({"pairing":"guess)" + std::to_string(i) + R"("})", {}, true, caller(90))
                .status);
    EXPECT_EQ(std::count(guesses.begin(), guesses.end(), 404), 10);
    EXPECT_EQ(std::count(guesses.begin(), guesses.end(), 429), 2);
    EXPECT_EQ(
        post("/pair/request-code", R"({"code":"ZZZZZZ","name":"g"})", {}, true, caller(90)).status, 429);
}

// Help links minted in bulk by one caller push out only that caller's own links; a service that
// callers filled from a few addresses still serves newcomers (the oldest link of whoever holds the
// most gives way), and a person's one live link is never dropped for anyone.
TEST_F(CloudHostile, HelpLinksAreBoundedPerCallerAndNewcomersAreServed)
{
    const std::string person = mintHelp("Ana", caller(100));
    ASSERT_FALSE(person.empty());
    std::vector<std::string> flood;
    for (int i = 0; i < 256; ++i)
        flood.push_back(mintHelp("x", caller(101)));
    EXPECT_EQ(get("/h/" + person, false).status, 200);
    EXPECT_EQ(get("/h/" + flood.back(), false).status, 200);
    EXPECT_EQ(get("/h/" + flood.front(), false).status, 410);

    // 1 + 4 live; two more fillers take the rest of the twelve (the last one's fourth finds no one
    // holding two more than it does).
    std::vector<std::string> filled;
    for (int i = 0; i < 4; ++i) {
        filled.push_back(mintHelp("y", caller(102)));
        filled.push_back(mintHelp("z", caller(103)));
    }
    EXPECT_EQ(std::count(filled.begin(), filled.end(), std::string()), 1);
    // Newcomers for the next day: each is served, a filler's oldest link giving way.
    for (int n = 0; n < 6; ++n)
        EXPECT_FALSE(mintHelp("newcomer", caller(110 + n)).empty()) << n;
    EXPECT_EQ(get("/h/" + person, false).status, 200);
    EXPECT_EQ(get("/h/" + filled.front(), false).status, 410);

    // Only a service where every caller holds one link refuses the next one.
    for (int n = 0; n < 12; ++n)
        mintHelp("one each", caller(120 + n));
    EXPECT_EQ(post("/helplink", R"({"helper":"w"})", {}, true, caller(140)).status, 503);
}

} // namespace
} // namespace kovra::cloud

namespace kovra::cloud {
namespace {

// The feedback routes: uploads only with the ingest key, snapshots read back only with the read
// key, the reader's 413 for a picture over its limit, and what arrived kept within its count and
// byte limits.
TEST_F(CloudHostile, FeedbackRoutesRefuseWhatTheyCannotTakeAndStayBounded)
{
    struct Case {
        const char* path;
        std::string body;
        std::string headers;
        int status;
    };
    const std::string ingest = "0123456789abcdef0123456789abcdef01234567";
    const std::string key = "x-fb-key: " + ingest + "\r\n";
    const std::string app = "X-App: kovra-desktop\r\n";
    server->feedbackIngestKey = ingest;
    server->feedbackReadKey = "reader-only";
    const std::vector<Case> cases = {
        { "/report", R"({"message":"hi"})", "", 401 },
        { "/report", R"({"message":"hi"})", "x-fb-key: anything\r\n", 401 },
        { "/report", "not json", key, 400 },
        { "/report", R"({"message":"hi"})", key, 200 },
        { "/screenshot", "jpeg bytes", app, 401 },
        { "/screenshot", "jpeg bytes", app + "x-fb-key: " + ingest + "0\r\n", 401 },
        { "/screenshot", "jpeg bytes", key, 400 },
        { "/screenshot", "jpeg bytes", key + app, 200 },
        { "/screenshot", std::string(1024 * 1024 + 1, 'x'), key + app, 413 },
    };
    for (const Case& c : cases)
        EXPECT_EQ(post(c.path, c.body, c.headers, false).status, c.status) << c.path << " " << c.status;
    EXPECT_EQ(get("/report").status, 405);
    const std::string id = server->feedbackSnapshots().back().id;
    const std::string read = "x-fb-read-key: reader-only\r\n";
    EXPECT_EQ(get("/screenshot/" + id).status, 401);
    EXPECT_EQ(get("/screenshot/" + id, true, key).status, 401);
    EXPECT_EQ(get("/screenshot/nothing-here", true, read).status, 404);
    const auto shot = get("/screenshot/" + id, true, read);
    EXPECT_EQ(shot.status, 200);
    EXPECT_TRUE(shot.raw.endsWith("jpeg bytes"));

    // Many small records, then many big ones: each kind stays within its count, then its bytes.
    const auto& limits = server->settings().feedback;
    const auto flood = [&](int times, const std::string& report, const std::string& picture) {
        for (int i = 0; i < times; ++i) {
            post("/report", report, key, false);
            post("/screenshot", picture, key + app, false);
            post("/diagnostics", report, {}, true);
        }
    };
    flood(110, R"({"message":"again"})", "more");
    EXPECT_EQ(server->feedbackReports().size(), limits.reports);
    EXPECT_EQ(server->feedbackSnapshots().size(), limits.snapshots);
    EXPECT_EQ(server->diagnostics().size(), limits.diagnostics);
    const std::string big(1000 * 1000, 'b');
    flood(12, R"({"message":")" + big + R"("})", big);
    std::size_t reportBytes = 0, snapshotBytes = 0, diagnosticBytes = 0;
    for (const auto& r : server->feedbackReports())
        reportBytes += r.body.size();
    for (const auto& s : server->feedbackSnapshots())
        snapshotBytes += s.bytes.size();
    for (const auto& d : server->diagnostics())
        diagnosticBytes += d.body.size();
    EXPECT_LE(reportBytes, limits.reportBytes);
    EXPECT_LE(snapshotBytes, limits.snapshotBytes);
    EXPECT_LE(diagnosticBytes, limits.diagnosticsBytes);
    EXPECT_GT(server->feedbackReports().size(), 1u);
    EXPECT_EQ(post("/report", R"({"message":"still up"})", key, false).status, 200);
    EXPECT_EQ(server->feedbackReports().back().body, R"({"message":"still up"})");
}

} // namespace
} // namespace kovra::cloud

namespace kovra::cloud {
namespace {

// The push and assist services: requests without a valid provider token, with bodies that are not
// JSON or name no session, are refused, and what they leave behind stays bounded.
TEST_F(CloudHostile, PushAndAssistRoutesRefuseWhatTheyCannotTakeAndStayBounded)
{
    const auto key = platform::crypto::P256SigningKey::generate();
    server->pushPublicKeyPem = key.publicKeyPem();
    const std::string device = "/3/device/" + std::string(64, 'a');
    const std::string forged
        = "authorization: bearer eyJhbGciOiJFUzI1NiJ9.eyJpc3MiOiJUIn0." + std::string(86, 'A') + "\r\n";
    struct Case {
        std::string path;
        std::string body;
        std::string headers;
        int status;
    };
    const std::vector<Case> cases = {
        { device, "{}", "", 403 },
        { device, "{}", "authorization: bearer x.y\r\n", 403 },
        { device, "{}", forged, 403 },
        { "/sandbox" + device, "{}", forged, 403 },
        { "/assist/grant-control", "not json", "", 409 },
        { "/assist/grant-control", R"({"code":"NOPE"})", "", 409 },
        { "/assist/revoke-control", R"({"code":7})", "", 404 },
        { "/assist/other", "{}", "", 404 },
    };
    for (const Case& c : cases)
        EXPECT_EQ(post(c.path, c.body, c.headers, false).status, c.status) << c.path << " " << c.status;
    EXPECT_EQ(get(device).status, 405);
    EXPECT_EQ(get("/assist/control-status?c=NOPE").status, 404);
    for (int i = 0; i < 260; ++i) {
        post(device, "{}", forged, false);
        get("/assist/control-status?c=X" + std::to_string(i));
    }
    EXPECT_EQ(server->pushRequests.size(), 200u);
    EXPECT_LE(server->assistCalls.size(), 500u);
    EXPECT_TRUE(server->assistSessions.empty());
    EXPECT_EQ(get("/assist/control-status?c=NOPE").status, 404);
}

} // namespace
} // namespace kovra::cloud
