// The router: admission, operation ids through the ledger (resends replay, refusals leave no
// trace), the presence gate over the hardware input clock, the own-window guard, the reply
// additions, the status, windows and capture verbs, the audit of acting and capture requests.
#include "engine/agent/agent_verbs.h"
#include "engine/input/input_clocks.h"
#include "platform/hidden_windows.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fstream>

namespace kovra {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

const std::string kToken(48, 'f');

struct Reply {
    int status = 0;
    json body;
};

Reply parsed(const std::string& http)
{
    Reply r;
    std::sscanf(http.c_str(), "HTTP/1.1 %d", &r.status);
    const auto blank = http.find("\r\n\r\n");
    r.body = json::parse(http.substr(blank + 4), nullptr, false);
    return r;
}

class AgentVerbsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        HardwareInputClock::resetForTest(true);
        audit_ = std::make_unique<AgentAudit>(
            dir_.path().toStdString() + "/agent-actions.jsonl", [] { return false; });
        AgentVerbs::Services s;
        s.switches = [this] { return switches_; };
        s.switchPath = "/home/p/.config/kovramymac/agent-verbs.json";
        s.tokenPath = "/home/p/.config/kovramymac/agent-verbs.token";
        s.token = [] { return kToken; };
        s.idleSeconds = [] { return HardwareInputClock::sinceHandsNow(); };
        s.screenLocked = [this] { return locked_; };
        s.windows = [this] { return windows_.windows(); };
        s.focusedWindow = [this] { return windows_.focusedWindow(); };
        s.runningApps = [this] { return apps_; };
        s.capture = [](const AgentVerbs::CaptureAsk& ask, const AgentVerbs::Done& done) {
            done(AgentResponse::ok(
                { { "windowId", ask.windowId }, { "width", 4 }, { "height", 2 }, { "bytes", 9 } }));
        };
        s.leases = &leases_;
        s.audit = audit_.get();
        s.ownPid = 4242;
        s.log = [this](const std::string& line) { logged_.push_back(line); };
        s.wallNow = [this] { return wall_; };
        verbs_ = std::make_unique<AgentVerbs>(std::move(s));
        verbs_->setVerb("type", [this](const json& args) {
            ++typed_;
            return AgentResponse::ok({ { "typed", args.value("text", "") } });
        });
        verbs_->setVerb("ax/press", [](const json&) { return AgentResponse::ok({ { "pressed", true } }); });
        apps_ = { { 4242, std::string("Kovra"), std::string("kovra-desktop"), {}, "", true },
            { 77, std::string("Editor"), std::string("org.example.Editor"), {}, "", true } };
    }
    void TearDown() override { HardwareInputClock::resetForTest(false); }

    Reply send(const std::string& method, const std::string& path, const std::string& body = "",
        const std::string& token = kToken)
    {
        std::string http = method + " " + path + " HTTP/1.1\r\nX-Kovra-Agent-Token: " + token
            + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body;
        std::optional<std::string> out;
        verbs_->handle(http, [&](std::string bytes) { out = std::move(bytes); });
        EXPECT_TRUE(out) << "the reply came at once";
        return out ? parsed(*out) : Reply {};
    }
    // The person's hands were last on this computer `ago` seconds before now.
    static void handsAgo(double ago)
    {
        HardwareInputClock::note(platform::InputEventType::keyDown, 0, 0, uptimeSeconds() - ago,
            [](int64_t) { return std::nullopt; });
    }
    std::int64_t wallMs() const
    {
        return std::chrono::duration_cast<std::chrono::milliseconds>(wall_.time_since_epoch()).count();
    }

    QTemporaryDir dir_;
    json switches_ = { { "enabled", true } };
    bool locked_ = false;
    platform::SimWindowServer windows_;
    std::vector<platform::WorkspaceApp> apps_;
    ControlLeaseStore leases_;
    std::unique_ptr<AgentAudit> audit_;
    std::unique_ptr<AgentVerbs> verbs_;
    std::vector<std::string> logged_;
    std::chrono::system_clock::time_point wall_ = std::chrono::system_clock::time_point(1'800'000'000'000ms);
    int typed_ = 0;
};

TEST_F(AgentVerbsTest, AdmissionAndRouting)
{
    EXPECT_EQ(send("GET", "/agent/v1/status", "", "wrong").status, 401);
    switches_ = json::object();
    const auto off = send("GET", "/agent/v1/status");
    EXPECT_EQ(off.status, 403);
    EXPECT_EQ(off.body["reason"],
        "agent verbs are off on this computer (/home/p/.config/kovramymac/agent-verbs.json needs "
        "{\"enabled\": "
        "true})");
    switches_ = { { "enabled", true } };
    const struct {
        std::string method, path;
        int status;
        std::string reason;
    } cases[] = {
        { "POST", "/agent/v1/status", 404, "no verb POST /agent/v1/status" },
        { "GET", "/agent/v1/windows", 404, "no verb GET /agent/v1/windows" },
        { "POST", "/agent/v1/key", 503, "key is not available on this desktop yet, so nothing was done" },
        { "POST", "/agent/v1/ax/find", 503,
            "ax/find is not available on this desktop yet, so nothing was done" },
    };
    handsAgo(1000);
    for (const auto& c : cases) {
        const auto r = send(c.method, c.path);
        EXPECT_EQ(r.status, c.status) << c.path;
        EXPECT_EQ(r.body["reason"], c.reason);
        EXPECT_EQ(r.body["launchId"], verbs_->launchId());
        EXPECT_TRUE(r.body.contains("elapsedMs"));
    }
    std::optional<std::string> unreadable;
    verbs_->handle("garbage", [&](std::string b) { unreadable = b; });
    EXPECT_EQ(parsed(*unreadable).status, 400);
    EXPECT_EQ(parsed(*unreadable).body["reason"], "unreadable request");
    // A body that is no JSON object: the verb runs without arguments.
    EXPECT_EQ(send("POST", "/agent/v1/type", "[1,2]").body["typed"], "");
    EXPECT_EQ(verbs_->launchId().size(), 13u);
    EXPECT_EQ(verbs_->launchId()[8], '-');
}

TEST_F(AgentVerbsTest, PresenceGateOverTheHardwareInputClock)
{
    handsAgo(5.5); // both times are cut to whole seconds: 5 s ago, 294 s to go
    const auto present = send("POST", "/agent/v1/type", R"({"text":"hi"})");
    EXPECT_EQ(present.status, 423);
    EXPECT_EQ(present.body["reason"],
        "refused: someone used this computer 5 s ago; acting waits for 300 s of no input (294 s to go), or "
        "set "
        "actWhilePresent in agent-verbs.json");
    // Input an agent or a viewer posted never makes a person present.
    HardwareInputClock::resetForTest(true);
    handsAgo(400);
    HardwareInputClock::note(platform::InputEventType::keyDown, 999, 0x41474E54, uptimeSeconds(),
        [](int64_t) { return std::string("kovra-desktop"); });
    EXPECT_EQ(send("POST", "/agent/v1/type", R"({"text":"hi"})").status, 200);
    // ax/action: the gate comes before the argument check.
    handsAgo(1);
    EXPECT_EQ(send("POST", "/agent/v1/ax/action", R"({"action":"AXDelete"})").status, 423);
    locked_ = true;
    const auto bad = send("POST", "/agent/v1/ax/action", R"({"action":"AXDelete"})");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.body["reason"],
        "ax/action needs \"action\", one of AXCancel, AXConfirm, AXDecrement, AXIncrement, AXPick, AXPress, "
        "AXScrollToVisible, AXShowAlternateUI, AXShowDefaultUI, AXShowMenu");
    locked_ = false;
    switches_["actWhilePresent"] = true;
    EXPECT_EQ(send("POST", "/agent/v1/type", R"({"text":"hi"})").status, 200);
    // The app's own windows while screen control is asked for.
    leases_.setPending(true);
    const auto own = send("POST", "/agent/v1/ax/press", R"({"pid":4242})");
    EXPECT_EQ(own.status, 423);
    EXPECT_EQ(own.body["reason"],
        "Kovra's own windows are off limits to agent verbs while screen control is being asked for or is "
        "live");
    EXPECT_EQ(send("POST", "/agent/v1/ax/press", R"({"pid":77})").status, 200);
    // Unreadable presence refuses.
    HardwareInputClock::resetForTest(false);
    switches_.erase("actWhilePresent");
    EXPECT_EQ(send("POST", "/agent/v1/type", "{}").body["reason"],
        "refused: presence unreadable (no reading of the keyboard and pointer), so treated as someone "
        "present");
}

TEST_F(AgentVerbsTest, OperationIdsNeverActTwice)
{
    handsAgo(1000);
    const std::string body = R"({"text":"hi","opId":"op-0000001"})";
    const auto first = send("POST", "/agent/v1/type", body);
    EXPECT_EQ(first.status, 200);
    EXPECT_EQ(first.body["opId"], "op-0000001");
    const auto again = send("POST", "/agent/v1/type", body);
    EXPECT_EQ(again.status, 200);
    EXPECT_EQ(again.body["replayed"], true);
    EXPECT_EQ(again.body["elapsedMs"], first.body["elapsedMs"]);
    EXPECT_EQ(typed_, 1);
    const auto reused = send("POST", "/agent/v1/type", R"({"text":"ho","opId":"op-0000001"})");
    EXPECT_EQ(reused.status, 409);
    EXPECT_EQ(reused.body["opIdReused"], true);
    for (const std::string bad : { R"({"opId":"op-0001"})", R"({"opId":12345678})" }) {
        const auto r = send("POST", "/agent/v1/type", bad);
        EXPECT_EQ(r.status, 400) << bad;
        EXPECT_EQ(r.body["reason"], "opId must be 8 to 64 letters, digits, - or _");
        EXPECT_EQ(r.body["launchId"], verbs_->launchId());
    }
    // Not acting: the id is ignored.
    EXPECT_FALSE(send("GET", "/agent/v1/status", R"({"opId":"x"})").body.contains("opId"));
    // The launch check comes first; a deadline equal to now still runs, one before it does not.
    const auto ms = std::to_string(wallMs());
    const auto launch = send("POST", "/agent/v1/type",
        R"({"opId":"op-0000002","opLaunch":"older-launch","opNotAfter":)" + std::to_string(wallMs() + 60000)
            + "}");
    EXPECT_EQ(launch.status, 409);
    EXPECT_EQ(launch.body["launchMismatch"], true);
    const auto late = send("POST", "/agent/v1/type",
        R"({"opId":"op-0000003","opNotAfter":)" + std::to_string(wallMs() - 1) + "}");
    EXPECT_EQ(late.status, 409);
    EXPECT_EQ(late.body["resendExpired"], true);
    EXPECT_EQ(send("POST", "/agent/v1/type", R"({"opId":"op-0000003","opNotAfter":)" + ms + "}").status, 200);
    // A refused action leaves no trace: its resend runs.
    handsAgo(2);
    EXPECT_EQ(send("POST", "/agent/v1/type", R"({"text":"x","opId":"op-0000004"})").status, 423);
    handsAgo(1000);
    HardwareInputClock::resetForTest(true);
    handsAgo(1000);
    EXPECT_EQ(send("POST", "/agent/v1/type", R"({"text":"x","opId":"op-0000004"})").status, 200);
    // Acting and capture requests are audited; the typed text is not.
    audit_->drain();
    std::ifstream in(dir_.path().toStdString() + "/agent-actions.jsonl");
    std::string all((std::istreambuf_iterator<char>(in)), {});
    EXPECT_NE(all.find("\"verb\":\"type\""), std::string::npos);
    EXPECT_EQ(all.find("\"hi\""), std::string::npos);
}

TEST_F(AgentVerbsTest, StatusReadings)
{
    handsAgo(42.7);
    leases_.setLease(ControlLease::grant("Claude", "clicks", 10, true, wall_));
    windows_.place({ 9, 77, "Doc", "Editor", { 0, 0, 100, 100 }, 0, {}, true, false, 1, {} });
    windows_.activate(9);
    const auto s = send("GET", "/agent/v1/status");
    EXPECT_EQ(s.status, 200);
    EXPECT_EQ(s.body["idleSeconds"], 42);
    EXPECT_EQ(s.body["frontmost"], "org.example.Editor");
    EXPECT_EQ(s.body["actAllowed"], false);
    EXPECT_EQ(s.body["rawClickAllowed"], true);
    EXPECT_EQ(s.body["rawClickReason"], "screen control granted to Claude");
    EXPECT_EQ(s.body["control"]["requester"], "Claude");
    EXPECT_EQ(s.body["verbs"].size(), 12u);
    EXPECT_EQ(s.body["verbs"][9], "click (cursor-free with an app)");
    EXPECT_EQ(s.body["features"].size(), 20u);
    EXPECT_EQ(s.body["features"][19], "click.press");
    EXPECT_EQ(s.body["serverTimeMs"], wallMs());
    EXPECT_EQ(s.body["cursor"], json({ { "x", 0 }, { "y", 0 } }));
    HardwareInputClock::resetForTest(false);
    leases_.end("done", 0, wall_);
    const auto unreadable = send("GET", "/agent/v1/status");
    EXPECT_EQ(unreadable.body["idleSeconds"], -1);
    EXPECT_EQ(unreadable.body["rawClickAllowed"], false);
    EXPECT_TRUE(unreadable.body["control"].is_null());
    EXPECT_EQ(unreadable.body["controlLastEnded"], "done");
}

// "accessibility" says what the element backend says: true while its bus answers, else false
// with the backend's reason beside it.
TEST(AgentVerbsStatus, AccessibilityIsWhatTheElementBackendSays)
{
    struct Case {
        const char* what;
        std::function<std::string()> backend;
        bool reachable;
        std::string reason;
    };
    const Case cases[] = {
        { "the bus answers", [] { return std::string(); }, true, "" },
        { "the bus does not answer",
            [] { return std::string("the accessibility bus does not answer: no session bus"); }, false,
            "the accessibility bus does not answer: no session bus" },
        { "no backend", nullptr, false, "this build reads no other program's controls" },
    };
    for (const auto& c : cases) {
        AgentVerbs::Services s;
        s.leases = nullptr;
        s.accessibility = c.backend;
        s.log = [](const std::string&) {};
        AgentVerbs verbs(std::move(s));
        json body;
        verbs.routeForSelftest("GET", "/agent/v1/status", json::object(), [&](int status, const json& j) {
            EXPECT_EQ(status, 200) << c.what;
            body = j;
        });
        EXPECT_EQ(body["accessibility"], c.reachable) << c.what;
        EXPECT_EQ(body.value("accessibilityReason", ""), c.reason) << c.what;
    }
}

TEST_F(AgentVerbsTest, WindowsKeepTheirLayersAndFilter)
{
    const auto w = [](uint32_t id, int32_t pid, int64_t level, bool mapped) {
        return platform::ServerWindow { id, pid, "w" + std::to_string(id), "C", { 1.5, 2, 30, 40 }, level, {},
            mapped, false, 1, {} };
    };
    // Placed back to front: the list is front first.
    for (const auto& window : { w(1, 77, 0, false), w(2, 77, 3, false), w(3, 77, 3, true), w(4, 77, 20, true),
             w(5, 77, -1, true), w(6, 0, 0, true), w(7, 4242, 0, true) })
        windows_.place(window);
    const auto all = send("POST", "/agent/v1/windows");
    std::vector<uint32_t> ids;
    for (const auto& e : all.body["windows"])
        ids.push_back(e["windowId"]);
    EXPECT_EQ(ids, (std::vector<uint32_t> { 7, 3, 1 }));
    EXPECT_EQ(all.body["windows"][2]["onScreen"], false);
    EXPECT_EQ(all.body["windows"][1]["bundle"], "org.example.Editor");
    EXPECT_EQ(all.body["windows"][1]["app"], "Editor");
    EXPECT_EQ(all.body["windows"][1]["bounds"], json({ { "x", 2 }, { "y", 2 }, { "w", 30 }, { "h", 40 } }));
    EXPECT_EQ(
        send("POST", "/agent/v1/windows", R"({"bundle":"org.example.Editor"})").body["windows"].size(), 2u);
    EXPECT_EQ(send("POST", "/agent/v1/windows", R"({"bundle":"not.running"})").body["windows"].size(), 3u);
    // The screen-control panels are never listed: an agent does not learn where Allow is.
    platform::HiddenWindows::set({ 3 });
    const auto hidden = send("POST", "/agent/v1/windows");
    platform::HiddenWindows::set({});
    ASSERT_EQ(hidden.body["windows"].size(), 2u);
    EXPECT_EQ(hidden.body["windows"][0]["windowId"], 7);
    EXPECT_EQ(hidden.body["windows"][1]["windowId"], 1);
    windows_.setUnreadable(true);
    EXPECT_EQ(send("POST", "/agent/v1/windows").body["reason"], "window list unavailable");
}

TEST_F(AgentVerbsTest, CaptureChecksItsArgumentsAndIsAudited)
{
    EXPECT_EQ(send("POST", "/agent/v1/capture", "{}").body["reason"], "capture needs \"windowId\"");
    EXPECT_EQ(send("POST", "/agent/v1/capture", R"({"windowId":"3"})").status, 400);
    const auto ok = send("POST", "/agent/v1/capture", R"({"windowId":3})");
    EXPECT_EQ(ok.status, 200);
    ASSERT_FALSE(logged_.empty());
    EXPECT_EQ(logged_.back(), "capture window 3 4x2 png 9 bytes");
    const struct {
        json args;
        bool jpeg;
        double quality;
    } formats[] = {
        { json::object(), false, 0.7 },
        { { { "format", "JPG" } }, true, 0.7 },
        { { { "format", "gif" } }, false, 0.7 },
        { { { "format", "jpeg" }, { "quality", 1 } }, true, 0.95 },
        { { { "format", "jpeg" }, { "quality", 0 } }, true, 0.3 },
    };
    for (const auto& f : formats)
        EXPECT_EQ(AgentVerbs::captureFormat(f.args), std::make_pair(f.jpeg, f.quality)) << f.args.dump();
    EXPECT_EQ(AgentVerbs::actTimeout({ { "timeoutMs", 500 } }), 1.5);
    EXPECT_EQ(AgentVerbs::actTimeout({ { "timeoutMs", 20000 } }), 10.0);
    EXPECT_EQ(AgentVerbs::actTimeout(json::object()), 6.0);
    audit_->drain();
    std::ifstream in(dir_.path().toStdString() + "/agent-actions.jsonl");
    std::string line;
    ASSERT_TRUE(std::getline(in, line));
    EXPECT_EQ(json::parse(line)["verb"], "capture");
}

} // namespace
} // namespace kovra
