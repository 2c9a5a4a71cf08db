// The page sinks of one web seat: which messages they take, what they answer into the page, and
// that a frame of another origin can neither mint a token nor write the clipboard.
#include "app/viewer/connect/leg_score.h"
#include "app/viewer/connect/session_stats.h"
#include "app/viewer/connect/session_transport.h"
#include "app/viewer/seams/session_telemetry.h"
#include "app/viewer/web/page_sinks.h"
#include "support/async_wait.h"

#include <QCoreApplication>
#include <gtest/gtest.h>
#include <qcoro/qcorotimer.h>

#include <memory>

namespace kovra::viewer::web {
namespace {

struct Recorder {
    std::vector<std::string> hostData, stats, mintedRooms, diag, scored, clipText, scripts;
    std::vector<std::optional<std::string>> clipImages;
    std::vector<std::string> steps;
    int consoleMints = 0;
    bool mintSucceeds = true;
    bool consoleSucceeds = true;

    PageSinkPorts ports()
    {
        PageSinkPorts p;
        p.hostData = [this](const std::string& s) { hostData.push_back(s); };
        p.stats = [this](const std::string& s) { stats.push_back(s); };
        p.mint = [this](std::string room) -> QCoro::Task<std::optional<std::pair<std::string, std::string>>> {
            mintedRooms.push_back(room);
            if (!mintSucceeds)
                co_return std::nullopt;
            co_return std::make_pair(std::string("wss://relay.example/rtc"), std::string("tok'en"));
        };
        p.consoleMint = [this]() -> QCoro::Task<bool> {
            ++consoleMints;
            co_return consoleSucceeds;
        };
        p.diagLog = [this](const std::string& s) { diag.push_back(s); };
        p.scoreLeg = [this](const std::string& s, const QUrl&) { scored.push_back(s); };
        p.clipText = [this](const std::string& s) { clipText.push_back(s); };
        p.clipImage = [this](const std::optional<std::string>& s) { clipImages.push_back(s); };
        p.step = [this](const std::string& s) { steps.push_back(s); };
        return p;
    }
};

const QUrl kSeat("https://relay.example/connect?url=wss%3A%2F%2Frelay.example&room=R1&token=t");

PageMessage fromSeat(std::string name, std::optional<std::string> text)
{
    return { std::move(name), std::move(text), QUrl("https://relay.example/connect?room=R1"), true };
}

TEST(PageSinks, EachMessageGoesToItsPortWhenItsBodyFits)
{
    Recorder r;
    PageSinks sinks(kSeat, r.ports(), [&](const std::string& s) { r.scripts.push_back(s); });
    struct Case {
        const char* name;
        std::optional<std::string> text;
        bool taken;
    };
    const Case cases[] = {
        { "kovraHostData", R"({"t":"floor"})", true },
        { "kovraHostData", std::nullopt, false },
        { "kovraStats", R"({"fps":"30"})", true },
        { "kovraStats", std::nullopt, false },
        { "kovraDiag", "kovradiag fps=30 " + std::string(1000, 'x'), true },
        { "kovraDiag", "kovradiagfps=30", false },
        { "kovraDiag", " kovradiag fps=30", false },
        { "kovraDiag", std::nullopt, false },
        { "kovraClip", "copied", true },
        { "kovraClip", std::nullopt, false },
        { "kovraClipImage", std::nullopt, true }, // a body that is not a text: passed on as none
        { "kovraClipImage", "iVBORw0KGgo=", true },
        { "kovraStep", "joined", true },
        { "kovraStep", std::string(200, 's'), true },
        { "kovraStep", "", false },
        { "kovraStep", std::nullopt, false },
        { "kovraUnknown", "x", false },
        { "kovraauth", "R1", false }, // names compare exactly
        { "kovraAuth", "R1 ", false },
        { "kovraAuth", "../R1", false },
        { "kovraAuth", std::nullopt, false },
    };
    for (const auto& c : cases)
        EXPECT_EQ(sinks.receive(fromSeat(c.name, c.text)), c.taken) << c.name;
    // Host data and stats run after the handler returned, in order.
    EXPECT_TRUE(r.hostData.empty());
    ASSERT_TRUE(test::pumpUntil([&] { return r.hostData.size() == 1 && r.stats.size() == 1; }));
    EXPECT_EQ(r.stats[0], R"({"fps":"30"})");
    ASSERT_EQ(r.diag.size(), 1u);
    EXPECT_EQ(r.diag[0].size(), 400u) << "the log line is cut";
    ASSERT_EQ(r.scored.size(), 1u);
    EXPECT_EQ(r.scored[0].size(), 1017u) << "the scoring gets the whole line";
    EXPECT_EQ(r.clipText, std::vector<std::string> { "copied" });
    EXPECT_EQ(r.clipImages, (std::vector<std::optional<std::string>> { std::nullopt, "iVBORw0KGgo=" }));
    EXPECT_EQ(r.steps, (std::vector<std::string> { "joined", std::string(80, 's') })) << "a long step is cut";
    EXPECT_TRUE(r.mintedRooms.empty());
}

// The app's own ports: the page's host messages and stats samples reach the front-session record
// as texts (a sample once reached it as a JSON object and threw).
TEST(PageSinks, TheAppsPortsFeedTheSessionRecord)
{
    PageSinks sinks(kSeat, defaultPageSinkPorts(), [](const std::string&) {});
    auto& record = SessionTelemetry::shared();
    record.constantFPS = false;
    EXPECT_TRUE(sinks.receive(fromSeat("kovraHostData", R"({"t":"constantFps","on":true})")));
    EXPECT_TRUE(sinks.receive(fromSeat("kovraStats", R"({"res":"640x480","fps":"30"})")));
    ASSERT_TRUE(kovra::test::pumpUntil([&] { return record.constantFPS; }));
    EXPECT_EQ(kovra::viewer::SessionStats::shared().figures.get().res, "640x480");
}

// The app's leg scoring names a page line's leg as the session chip does: the room's record, else
// the media server address of the URL (this computer's own is "Local"); a room nothing recorded
// whose URL names no address is not scored.
TEST(PageSinks, TheAppsScoringNamesTheLegAsTheSessionChipDoes)
{
    LegScore::reset();
    SessionTransport::shared().set("rec1", { "Cable", "On the cable.", SessionTransport::Tone::best });
    const struct {
        const char* url;
        const char* room;
        std::optional<std::string> leg;
    } cases[] = {
        { "https://v.test/connect?lan=loop1&url=ws%3A%2F%2F127.0.0.1%3A7880", "loop1", "Local" },
        { "https://v.test/connect?room=bare1", "bare1", std::nullopt },
        { "https://v.test/connect?lan=rec1&url=wss%3A%2F%2Frelay.kovradesktop.net", "rec1", "Cable" },
        { "https://v.test/connect?cable=tun1&url=wss%3A%2F%2F10.77.0.9%3A7880", "tun1", "Rozeruva" },
        // The room is the "cable" value before the "rail" one, whatever their order.
        { "https://v.test/connect?rail=tun2&cable=tun3&url=wss%3A%2F%2F10.77.0.9", "tun3", "Rozeruva" },
        { "https://v.test/connect?room=far1&url=wss%3A%2F%2Frelay.kovradesktop.net", "far1", "Relay" },
    };
    const std::string words[] = { "Local", "Wi-Fi", "Cable", "Rozeruva", "Relay" };
    for (const auto& c : cases) {
        const QUrl seat(QString::fromLatin1(c.url));
        PageSinks sinks(seat, defaultPageSinkPorts(), [](const std::string&) {});
        EXPECT_TRUE(sinks.receive({ "kovraDiag", "kovradiag rendered_fps=30 jitter_ms=4", seat, true }));
        for (const auto& word : words)
            EXPECT_EQ(LegScore::observed({ c.room, word }), c.leg == word ? 1 : 0) << c.url << " " << word;
    }
    LegScore::reset();
}

TEST(PageSinks, AuthMintsOnlyTheSeatsOwnRoomAndAnswersEscaped)
{
    Recorder r;
    PageSinks sinks(kSeat, r.ports(), [&](const std::string& s) { r.scripts.push_back(s); });
    EXPECT_FALSE(sinks.receive(fromSeat("kovraAuth", "OtherRoom")));
    EXPECT_TRUE(sinks.receive(fromSeat("kovraAuth", "R1")));
    ASSERT_TRUE(test::pumpUntil([&] { return !r.scripts.empty(); }));
    EXPECT_EQ(r.mintedRooms, std::vector<std::string> { "R1" });
    EXPECT_EQ(r.scripts[0],
        "window.kovraUpdateCreds && window.kovraUpdateCreds('wss://relay.example/rtc','tok\\'en')");

    r.mintSucceeds = false;
    r.scripts.clear();
    EXPECT_TRUE(sinks.receive(fromSeat("kovraAuth", "R1")));
    test::drainEvents();
    EXPECT_TRUE(r.scripts.empty()) << "a failed mint answers nothing";
}

TEST(PageSinks, AFrameOfAnotherOriginIsIgnored)
{
    Recorder r;
    PageSinks sinks(kSeat, r.ports(), [&](const std::string& s) { r.scripts.push_back(s); });
    const std::pair<QUrl, bool> frames[] = {
        { QUrl("https://evil.example/connect?room=R1"), true }, // the main frame was led elsewhere
        { QUrl("https://relay.example/connect?room=R1"), false }, // an embedded frame
        { QUrl("http://relay.example/connect?room=R1"), true },
    };
    for (const auto& [frame, main] : frames) {
        for (const char* name : { "kovraAuth", "kovraConsole", "kovraClip", "kovraClipImage", "kovraStats",
                 "kovraHostData", "kovraDiag", "kovraStep" })
            EXPECT_FALSE(sinks.receive({ name, "R1", frame, main }))
                << name << " " << frame.toString().toStdString();
    }
    test::drainEvents();
    EXPECT_TRUE(r.mintedRooms.empty());
    EXPECT_EQ(r.consoleMints, 0);
    EXPECT_TRUE(r.clipText.empty());
    EXPECT_TRUE(r.clipImages.empty());
    EXPECT_TRUE(r.stats.empty());
    EXPECT_TRUE(r.steps.empty());
}

TEST(PageSinks, ConsoleRetryOnlyAfterARenewalAndNeverIntoAGoneSeat)
{
    Recorder r;
    auto sinks = std::make_unique<PageSinks>(
        kSeat, r.ports(), [&](const std::string& s) { r.scripts.push_back(s); });
    EXPECT_TRUE(sinks->receive(fromSeat("kovraConsole", std::nullopt)));
    ASSERT_TRUE(test::pumpUntil([&] { return !r.scripts.empty(); }));
    EXPECT_EQ(
        r.scripts, std::vector<std::string> { "window.kovraConsoleRetry && window.kovraConsoleRetry()" });

    r.consoleSucceeds = false;
    r.scripts.clear();
    EXPECT_TRUE(sinks->receive(fromSeat("kovraConsole", "anything")));
    test::drainEvents();
    EXPECT_TRUE(r.scripts.empty());

    // A mint still running when the seat goes answers nothing.
    auto finished = std::make_shared<bool>(false);
    auto ports = r.ports();
    ports.mint = [finished](std::string) -> QCoro::Task<std::optional<std::pair<std::string, std::string>>> {
        co_await QCoro::sleepFor(std::chrono::milliseconds(30));
        *finished = true;
        co_return std::make_pair(std::string("u"), std::string("t"));
    };
    r.scripts.clear();
    sinks = std::make_unique<PageSinks>(kSeat, ports, [&](const std::string& s) { r.scripts.push_back(s); });
    EXPECT_TRUE(sinks->receive(fromSeat("kovraAuth", "R1")));
    sinks.reset();
    ASSERT_TRUE(test::pumpUntil([&] { return *finished; }));
    test::drainEvents();
    EXPECT_TRUE(r.scripts.empty());
}

} // namespace
} // namespace kovra::viewer::web
