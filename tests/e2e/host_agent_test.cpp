// The agent interface of the running host: kovra-desktop hosting on a private Xvfb under openbox,
// the person's switch file turned on, a window of kovra-test-window beside it. Over loopback with
// the token from its file: the status, the window list and a captured image checked against what
// the screen holds; a coding agent's hook post reaches a scripted viewer in the host's room as
// the "agent" message, and the phone it registered is pushed with a provider token that verifies.
#include "engine/agent/push_tenancy.h"
#include "host_role_fixture.h"
#include "platform/atomic_file.h"
#include "platform/crypto.h"
#include "platform/paths.h"
#include "support/desktop_road.h"
#include "support/loopback_http.h"

#include <fstream>

namespace host_role {
namespace {

class HostAgentTest : public HostRoleTest {
protected:
    static void SetUpTestSuite()
    {
        agentPort_ = kovra::test::freeLoopbackPort();
        prepareDisplay_ = [](const std::string& display) {
            const auto shared = kovra::platform::Paths::sharedConfig();
            std::filesystem::create_directories(shared);
            std::ofstream(shared / "agentwatch.json") << nlohmann::json { { "port", agentPort_ } }.dump();
            std::ofstream(shared / "agent-verbs.json") << R"({"enabled": true})";
            // The push service's key as the person places it, the service on loopback, and two
            // phones the host must not push: one bound to another host's room, one long silent.
            std::ofstream(shared / "AuthKey_E2EKEY0001.p8") << pushKey_.privateKeyPem();
            cloud_->pushPublicKeyPem = pushKey_.publicKeyPem();
            cloud_->pushKeyId = "E2EKEY0001";
            const auto settings = kovra::platform::Defaults::standard();
            const std::string origin = "http://127.0.0.1:" + std::to_string(cloud_->port());
            settings.setString("push.productionOrigin", origin);
            settings.setString("push.developmentOrigin", origin + "/sandbox");
            const auto now = std::chrono::system_clock::now();
            const nlohmann::json devices {
                { "push",
                    { { foreignPhone(),
                          { { "env", "prod" }, { "room", "kovra-another-host" },
                              { "seen",
                                  kovra::PushTenancy::isoTime(
                                      double(std::chrono::system_clock::to_time_t(now))) } } },
                        { stalePhone(),
                            { { "env", "prod" }, { "room", kHostRoom },
                                { "seen",
                                    kovra::PushTenancy::isoTime(
                                        double(std::chrono::system_clock::to_time_t(now))
                                        - 40 * 86400.0) } } } } },
                { "la", nlohmann::json::object() }
            };
            kovra::platform::writeFileAtomically(shared / "push-devices.json", devices.dump());
            writeTranscripts();
            hostExtraEnv_[QStringLiteral("KOVRA_CLAUDE_ROOT")]
                = QString::fromStdString(claudeRoot().string());
            wm_ = kovra::test::startWindowManagerOn(display);
            window_ = kovra::test::startOn(display, QStringLiteral(KOVRA_TEST_WINDOW_PATH),
                { "--title", "Agent target", "--size", "320x200", "--no-pattern" });
        };
        HostRoleTest::SetUpTestSuite();
    }
    static void TearDownTestSuite()
    {
        HostRoleTest::TearDownTestSuite();
        hostExtraEnv_.erase(QStringLiteral("KOVRA_CLAUDE_ROOT"));
        kovra::test::endProcess(window_);
        kovra::test::endProcess(wm_);
        prepareDisplay_ = {};
    }

    // The token the running host wrote for this launch.
    static std::string token()
    {
        std::string token;
        pumpUntil(
            [&] {
                std::ifstream in(kovra::platform::Paths::sharedConfig() / "agent-verbs.token");
                in >> token;
                return token.size() == 48;
            },
            60s);
        return token;
    }
    static nlohmann::json call(
        const std::string& method, const std::string& verb, const nlohmann::json& args, int expectStatus)
    {
        const std::string body = args.is_null() ? "" : args.dump();
        const auto reply = kovra::test::exchange(agentPort_,
            { method + " /agent/v1/" + verb + " HTTP/1.1\r\nHost: 127.0.0.1\r\nX-Kovra-Agent-Token: "
                + token() + "\r\nContent-Length: " + std::to_string(body.size()) + "\r\n\r\n" + body });
        EXPECT_EQ(kovra::test::statusOf(reply), expectStatus) << verb << ": " << reply.substr(0, 400);
        return nlohmann::json::parse(kovra::test::bodyOf(reply), nullptr, false);
    }

    // The coding agent's transcripts in a folder of the test's own.
    static std::filesystem::path claudeRoot() { return kovra::platform::Paths::home() / "claude-projects"; }
    static std::string line(const nlohmann::json& record) { return record.dump() + "\n"; }
    static std::string prompt(const std::string& text)
    {
        return line({ { "type", "user" }, { "message", { { "role", "user" }, { "content", text } } } });
    }
    static void write(const std::filesystem::path& file, const std::string& text)
    {
        std::filesystem::create_directories(file.parent_path());
        std::ofstream(file, std::ios::binary) << text;
    }
    static std::string padded(std::string text, std::size_t size)
    {
        // Leading blank lines are passed over by every reader.
        return std::string(size - text.size(), '\n') + text;
    }
    static void writeTranscripts()
    {
        const auto root = claudeRoot();
        write(root / "-Users-a-Developer-shop-app" / "s1.jsonl",
            line({ { "type", "ai-title" }, { "aiTitle", "Fix the cart" } })
                + line({ { "type", "custom-title" }, { "customTitle", "Cart work" } }) + prompt("hello there")
                + std::string(200, '\n'));
        write(root / "-Users-a-Documents-notes" / "s2.jsonl",
            prompt(std::string(100, 'p')) + std::string(200, '\n'));
        write(root / "plain" / "tiny.jsonl", padded(prompt("x"), 200));
        write(root / "plain" / "edge.jsonl", padded(line({ { "type", "summary" } }), 201));
        write(root / "plain" / "tail.jsonl",
            prompt("run it")
                + line({ { "type", "assistant" },
                    { "message",
                        { { "role", "assistant" },
                            { "content",
                                { { { "type", "text" }, { "text", "\n" } },
                                    { { "type", "tool_use" }, { "name", "Bash" } } } } } } })
                + R"({"type":"user","message":{"role":"user","content":"half)");
        write(
            kovra::platform::Paths::home() / "secret.jsonl", prompt("the api key") + std::string(300, '\n'));
        std::filesystem::create_symlink(
            kovra::platform::Paths::home() / "secret.jsonl", root / "plain" / "link.jsonl");
    }

    static std::string foreignPhone() { return std::string(60, 'f') + "0001"; }
    static std::string stalePhone() { return std::string(60, 'f') + "0002"; }
    static nlohmann::json deviceFile()
    {
        std::ifstream in(kovra::platform::Paths::sharedConfig() / "push-devices.json");
        return nlohmann::json::parse(in, nullptr, false);
    }

    inline static kovra::platform::crypto::P256SigningKey pushKey_
        = kovra::platform::crypto::P256SigningKey::generate();
    inline static std::uint16_t agentPort_ = 0;
    inline static QProcess* wm_ = nullptr;
    inline static QProcess* window_ = nullptr;
};

TEST_F(HostAgentTest, StatusWindowsAndCaptureOfTheRunningHost)
{
    waitUntilHostServes();
    ASSERT_FALSE(token().empty()) << hostOutput();
    const auto status = call("GET", "status", nullptr, 200);
    EXPECT_EQ(status["ok"], true);
    EXPECT_EQ(status["launchId"].get<std::string>().size(), 13u);
    EXPECT_EQ(status["verbs"].size(), 12u);
    EXPECT_EQ(status["screenLocked"], false);
    // Nobody's hands were on this display since the launch, which is all the hardware clock
    // can know: idle for the launch's age at most, so acting still waits.
    const auto idle = status["idleSeconds"].get<long long>();
    EXPECT_GE(idle, 0);
    EXPECT_LE(idle, status["launchAgeMs"].get<long long>() / 1000 + 1) << status.dump();
    EXPECT_EQ(status["actAllowed"], false) << status.dump();
    EXPECT_NE(status["actReason"].get<std::string>().find("s ago; acting waits for 300 s of no input"),
        std::string::npos)
        << status.dump();

    nlohmann::json target;
    nlohmann::json listed;
    ASSERT_TRUE(pumpUntil(
        [&] {
            listed = call("POST", "windows", nlohmann::json::object(), 200);
            // Listed from its creation (layer 0 is listed off screen too); wait until it is shown.
            for (const auto& w : listed["windows"])
                if (w["title"] == "Agent target" && w["onScreen"] == true)
                    target = w;
            return !target.is_null();
        },
        20s))
        << "the test window is not listed: " << listed.dump();
    EXPECT_EQ(target["layer"], 0);
    EXPECT_EQ(target["onScreen"], true);
    EXPECT_EQ(target["pid"], window_->processId());
    EXPECT_EQ(target["bounds"]["w"], 320);
    EXPECT_EQ(target["bounds"]["h"], 200);
    EXPECT_EQ(call("POST", "windows", { { "pid", window_->processId() } }, 200)["windows"].size(), 1u);

    // A window just shown may not have drawn yet: captured again until it has.
    nlohmann::json png;
    QImage image;
    ASSERT_TRUE(pumpUntil(
        [&] {
            png = call("POST", "capture", { { "windowId", target["windowId"] } }, 200);
            const auto bytes = kovra::platform::crypto::base64DecodeStrict(png.value("png", ""));
            if (!bytes || !image.loadFromData(QByteArray::fromStdString(*bytes), "PNG"))
                return false;
            EXPECT_EQ(png["bytes"], bytes->size());
            return image.pixelColor(160, 120) != QColor(0, 0, 0);
        },
        20s))
        << png.dump().substr(0, 300);
    EXPECT_EQ(png["format"], "png");
    EXPECT_FALSE(png.contains("image"));
    EXPECT_EQ(image.size(), QSize(320, 200));
    // The window's own green field below its button, and not the button.
    for (const QPoint at : { QPoint(160, 120), QPoint(40, 170), QPoint(280, 170) })
        EXPECT_EQ(image.pixelColor(at), QColor(0, 160, 0)) << at.x() << "," << at.y();
    EXPECT_NE(image.pixelColor(160, 12), QColor(0, 160, 0));

    const auto jpeg = call("POST", "capture",
        { { "windowId", target["windowId"] }, { "format", "JPG" }, { "maxWidth", 160 } }, 200);
    EXPECT_EQ(jpeg["format"], "jpeg");
    EXPECT_EQ(jpeg["width"], 160);
    EXPECT_EQ(jpeg["height"], 100);
    EXPECT_TRUE(jpeg.contains("image"));
    EXPECT_FALSE(jpeg.contains("png"));
    EXPECT_EQ(call("POST", "capture", { { "windowId", 12345 } }, 404)["reason"], "no window 12345");

    // Both captures are in the private audit log.
    const auto audit = kovra::platform::Paths::logs() / "agent-actions.jsonl";
    std::string lines;
    pumpUntil(
        [&] {
            std::ifstream in(audit);
            lines.assign(std::istreambuf_iterator<char>(in), {});
            return std::count(lines.begin(), lines.end(), '\n') >= 3;
        },
        10s);
    EXPECT_NE(lines.find("\"verb\":\"capture\""), std::string::npos) << lines;
}

TEST_F(HostAgentTest, TheRunningHostActsOnlyWhenAllowedAndIntoTheNamedProgram)
{
    waitUntilHostServes();
    ASSERT_FALSE(token().empty()) << hostOutput();
    const nlohmann::json typing = { { "pid", window_->processId() }, { "text", "Grüße, 5€" } };
    EXPECT_EQ(call("POST", "type", typing, 423)["reason"].get<std::string>().rfind("refused: ", 0), 0u);

    const auto switches = kovra::platform::Paths::sharedConfig() / "agent-verbs.json";
    std::ofstream(switches) << R"({"enabled": true, "actWhilePresent": true})";
    std::string seen;
    const auto windowSaw = [&](const std::string& what) {
        return pumpUntil(
            [&] {
                seen += window_->readAll().toStdString();
                return seen.find(what) != std::string::npos;
            },
            10s);
    };
    ASSERT_TRUE(pumpUntil(
        [&] {
            const auto listed = call("POST", "windows", { { "pid", window_->processId() } }, 200);
            for (const auto& w : listed["windows"])
                if (w["onScreen"] == true)
                    return true;
            return false;
        },
        20s));
    EXPECT_EQ(call("POST", "type", typing, 200)["chars"], 9);
    EXPECT_TRUE(windowSaw("\u20ac\n")) << seen; // the euro sign, on a keycode lent for it
    EXPECT_NE(seen.find(" \u00df\n"), std::string::npos) << seen;

    nlohmann::json target;
    const auto listed = call("POST", "windows", { { "pid", window_->processId() } }, 200);
    for (const auto& w : listed["windows"])
        target = w;
    ASSERT_FALSE(target.is_null());
    const auto click = call("POST", "click",
        { { "pid", window_->processId() }, { "x", target["bounds"]["x"].get<int>() + 160 },
            { "y", target["bounds"]["y"].get<int>() + 150 } },
        200);
    EXPECT_EQ(click["cursorMoved"], false);
    EXPECT_TRUE(windowSaw("press 160 150 1")) << seen;

    // Documents: Linux programs have no scripting interface.
    EXPECT_EQ(call("POST", "doc/list", { { "pid", window_->processId() } }, 409)["aeError"], -1708);

    std::ofstream(switches) << R"({"enabled": true})";
    // The audit counts what was typed and never holds it.
    std::string lines;
    pumpUntil(
        [&] {
            std::ifstream in(kovra::platform::Paths::logs() / "agent-actions.jsonl");
            lines.assign(std::istreambuf_iterator<char>(in), {});
            return lines.find("\"verb\":\"click\"") != std::string::npos;
        },
        10s);
    EXPECT_NE(lines.find("\"textChars\":9"), std::string::npos) << lines;
    EXPECT_EQ(lines.find("Gr\u00fc\u00dfe"), std::string::npos);
}

TEST_F(HostAgentTest, AHookPostNeedingInputReachesTheViewer)
{
    waitUntilHostServes();
    joinViewer();
    ASSERT_TRUE(viewer_);
    // The host's leg has the viewer (it relays to its viewers once it runs in the room).
    ASSERT_TRUE(pumpUntil([&] { return !received(*viewer_, "displays").empty(); }, 30s)) << hostOutput();
    const std::string body
        = R"({"state":"needs_input","app":"Claude Code","bundle":"org.example.Term","detail":"Allow edit of main.cpp?","next":"run the tests"})";
    // The hook may post before the listener is up: it is asked again, as a hook script would.
    ASSERT_TRUE(pumpUntil(
        [&] {
            return kovra::test::statusOf(kovra::test::exchange(agentPort_,
                       { "POST /hook HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: "
                           + std::to_string(body.size()) + "\r\n\r\n" + body }))
                == 200;
        },
        30s))
        << hostOutput();
    ASSERT_TRUE(pumpUntil([&] { return !received(*viewer_, "agent").empty(); }, 20s)) << hostOutput();
    const auto agent = received(*viewer_, "agent").front();
    EXPECT_EQ(agent["state"], "needs_input");
    EXPECT_EQ(agent["app"], "Claude Code");
    EXPECT_EQ(agent["bundle"], "org.example.Term");
    EXPECT_EQ(agent["detail"], "Allow edit of main.cpp?");
    EXPECT_EQ(agent["next"], "run the tests");
}

TEST_F(HostAgentTest, AHookNeedingThePersonIsPushedToThePhonesBoundToThisHost)
{
    waitUntilHostServes();
    joinViewer();
    ASSERT_TRUE(viewer_);
    ASSERT_TRUE(pumpUntil([&] { return !received(*viewer_, "displays").empty(); }, 30s)) << hostOutput();
    const std::string phone = std::string(60, 'a') + "e2e1";
    const std::string gone = std::string(60, 'b') + "e2e2";
    cloud_->pushAnswers[gone] = { 410, R"({"reason":"Unregistered"})" };
    send(*viewer_, { { "t", "pushToken" }, { "token", phone }, { "env", "prod" } });
    send(*viewer_, { { "t", "pushToken" }, { "token", gone } });
    send(*viewer_,
        { { "t", "laToken" }, { "token", std::string(64, 'c') },
            { "topic", "com.ostrel.kovradesktop.ios" } });
    ASSERT_TRUE(pumpUntil(
        [&] {
            const auto file = deviceFile();
            return file.is_object() && file["push"].contains(phone) && file["push"].contains(gone)
                && !file["la"].empty();
        },
        20s))
        << hostOutput();
    const auto record = deviceFile()["push"][phone];
    EXPECT_EQ(record["room"], kHostRoom);
    EXPECT_EQ(record["viewer"], identityOf(*viewer_));
    EXPECT_EQ(record["env"], "prod");
    EXPECT_EQ(deviceFile()["push"][gone]["env"], "prod");

    const std::string body
        = R"({"state":"needs_input","app":"Claude Code","bundle":"org.example.Push","detail":"Run the migration?"})";
    ASSERT_EQ(kovra::test::statusOf(kovra::test::exchange(agentPort_,
                  { "POST /hook HTTP/1.1\r\nHost: 127.0.0.1\r\nContent-Length: " + std::to_string(body.size())
                      + "\r\n\r\n" + body })),
        200);
    ASSERT_TRUE(pumpUntil([&] { return cloud_->pushRequests.size() >= 3; }, 20s)) << hostOutput();
    pumpUntil([] { return false; }, 500ms);
    std::map<std::string, kovra::cloud::PushRequest> pushed;
    for (const auto& r : cloud_->pushRequests)
        pushed[r.token] = r;
    ASSERT_TRUE(pushed.contains(phone)) << hostOutput();
    EXPECT_TRUE(pushed[phone].providerTokenValid) << pushed[phone].authorization;
    EXPECT_EQ(pushed[phone].keyId, "E2EKEY0001");
    EXPECT_EQ(pushed[phone].payload["aps"]["alert"]["title"], "Claude Code needs you");
    EXPECT_EQ(pushed[phone].payload["aps"]["alert"]["body"], "Run the migration?");
    EXPECT_EQ(pushed[std::string(64, 'c')].topic, "com.ostrel.kovradesktop.ios.push-type.liveactivity");
    EXPECT_FALSE(pushed.contains(foreignPhone()));
    EXPECT_FALSE(pushed.contains(stalePhone()));
    EXPECT_NE(hostOutput().find("(bound to another computer's room)"), std::string::npos);
    EXPECT_NE(hostOutput().find("(not seen in 30 days)"), std::string::npos);
    // The service said the second phone is gone: it is forgotten.
    ASSERT_TRUE(pumpUntil([&] { return !deviceFile()["push"].contains(gone); }, 10s)) << hostOutput();
    EXPECT_TRUE(deviceFile()["push"].contains(phone));
}

TEST_F(HostAgentTest, TranscriptsReachTheViewerThroughTheControlChannel)
{
    waitUntilHostServes();
    joinViewer();
    ASSERT_TRUE(viewer_);
    ASSERT_TRUE(pumpUntil([&] { return !received(*viewer_, "displays").empty(); }, 30s)) << hostOutput();
    ASSERT_TRUE(takeFloor(*viewer_));
    send(*viewer_, { { "t", "claudeList" } });
    ASSERT_TRUE(pumpUntil([&] { return !received(*viewer_, "claudeSessions").empty(); }, 20s))
        << hostOutput();
    std::map<std::string, nlohmann::json> listed;
    const auto sessions = received(*viewer_, "claudeSessions").front()["sessions"];
    for (const auto& s : sessions)
        listed[s["id"].get<std::string>()] = s;
    EXPECT_FALSE(listed.contains("plain/link.jsonl")) << "a link leading outside is not listed";
    ASSERT_EQ(listed.size(), 4u) << received(*viewer_, "claudeSessions").front().dump();
    EXPECT_FALSE(listed.contains("plain/tiny.jsonl")) << "200 bytes are never listed";
    EXPECT_EQ(listed["plain/edge.jsonl"]["size"], 201);
    EXPECT_EQ(listed["plain/edge.jsonl"]["title"], "edge");
    EXPECT_EQ(listed["-Users-a-Developer-shop-app/s1.jsonl"]["title"], "Cart work");
    EXPECT_EQ(listed["-Users-a-Developer-shop-app/s1.jsonl"]["project"], "shop-app");
    EXPECT_EQ(listed["-Users-a-Documents-notes/s2.jsonl"]["title"], std::string(80, 'p'));
    EXPECT_EQ(listed["-Users-a-Documents-notes/s2.jsonl"]["project"], "notes");

    const auto deltas = [&](std::size_t n) {
        EXPECT_TRUE(pumpUntil([&] { return received(*viewer_, "claudeDelta").size() >= n; }, 20s))
            << hostOutput();
        return received(*viewer_, "claudeDelta");
    };
    const std::string done = prompt("run it");
    send(*viewer_, { { "t", "claudeTail" }, { "sid", "plain/tail.jsonl" }, { "from", 0 } });
    auto got = deltas(1);
    ASSERT_EQ(got.size(), 1u);
    EXPECT_EQ(got[0]["ok"], true);
    ASSERT_EQ(got[0]["events"].size(), 2u) << got[0].dump();
    EXPECT_EQ(got[0]["events"][0], (nlohmann::json { { "role", "user" }, { "text", "run it" } }));
    EXPECT_EQ(got[0]["events"][1], (nlohmann::json { { "role", "assistant" }, { "tool", "Bash" } }));
    const auto next = got[0]["next"].get<int64_t>();
    EXPECT_EQ(got[0]["eof"], false) << "the unfinished line waits";
    // Past the end (a shorter file in its place) starts again at 0; at the end, nothing new.
    send(*viewer_, { { "t", "claudeTail" }, { "sid", "plain/tail.jsonl" }, { "from", 10'000'000 } });
    const auto size = std::filesystem::file_size(claudeRoot() / "-Users-a-Documents-notes" / "s2.jsonl");
    send(*viewer_,
        { { "t", "claudeTail" }, { "sid", "-Users-a-Documents-notes/s2.jsonl" }, { "from", size } });
    // A link leading outside the folder, and a way out by "..", give nothing.
    send(*viewer_, { { "t", "claudeTail" }, { "sid", "plain/link.jsonl" }, { "from", 0 } });
    send(*viewer_, { { "t", "claudeTail" }, { "sid", "../secret.jsonl" }, { "from", 0 } });
    got = deltas(5);
    ASSERT_EQ(got.size(), 5u);
    EXPECT_EQ(got[1]["next"], next);
    EXPECT_EQ(got[1]["events"].size(), 2u);
    EXPECT_EQ(got[2]["events"].size(), 0u);
    EXPECT_EQ(got[2]["next"], size);
    EXPECT_EQ(got[2]["eof"], true);
    EXPECT_EQ(
        got[3], (nlohmann::json { { "t", "claudeDelta" }, { "id", "plain/link.jsonl" }, { "ok", false } }));
    EXPECT_EQ(got[4]["ok"], false);
    EXPECT_EQ(hostOutput().find("the api key"), std::string::npos);
}

} // namespace
} // namespace host_role
