// The agent interface of the running host: kovra-desktop hosting on a private Xvfb under openbox,
// the person's switch file turned on, a window of kovra-test-window beside it. Over loopback with
// the token from its file: the status, the window list and a captured image checked against what
// the screen holds; a coding agent's hook post reaches a scripted viewer in the host's room as
// the "agent" message.
#include "host_role_fixture.h"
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
            wm_ = kovra::test::startOn(
                display, QStringLiteral("openbox"), { QStringLiteral("--sm-disable") });
            window_ = kovra::test::startOn(display, QStringLiteral(KOVRA_TEST_WINDOW_PATH),
                { "--title", "Agent target", "--size", "320x200", "--no-pattern" });
        };
        HostRoleTest::SetUpTestSuite();
    }
    static void TearDownTestSuite()
    {
        HostRoleTest::TearDownTestSuite();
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

} // namespace
} // namespace host_role
