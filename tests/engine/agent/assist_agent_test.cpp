// Remote help's flow over scripted service answers, a recorded terminal and hand-run timers: the
// code as sent, every ending and its line and status, the helper's input following the status
// poll, and the revoke sent on every way out after the grant and on none before it.
#include "engine/agent/assist_agent.h"
#include "parlane/support/continuation.h"
#include "support/async_wait.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <deque>

namespace kovra {
namespace {

using namespace std::chrono_literals;

struct AssistRun {
    // Answers of the status query and the grant, in order; none: no answer.
    std::deque<std::optional<std::string>> statuses;
    std::optional<std::string> grant
        = R"({"ok":true,"status":"granted","ttl":1799,"url":"ws://127.0.0.1:1","token":"t","room":"r"})";
    bool revokeAnswers = true;
    std::optional<std::string> answer = std::string("YES");
    bool legThrows = false;

    std::vector<std::string> calls; // "GET <path>", "POST <path> <body>"
    std::vector<std::string> lines;
    std::vector<std::string> prompts;
    int reads = 0;
    std::optional<int> status;
    std::vector<bool> inputAllowed;
    std::function<void()> stop;
    std::vector<std::pair<std::chrono::milliseconds, std::function<void()>>> timers;
    std::vector<parlane::Continuation<std::optional<std::string>>> unanswered;
    std::shared_ptr<AssistAgent> agent;

    AssistAgent::Services services()
    {
        AssistAgent::Services s;
        s.get = [this](std::string path) -> QCoro::Task<std::optional<std::string>> {
            calls.push_back("GET " + path);
            std::optional<std::string> body;
            if (!statuses.empty()) {
                body = statuses.front();
                statuses.pop_front();
            }
            co_return body;
        };
        s.post = [this](std::string path, std::string body) -> QCoro::Task<std::optional<std::string>> {
            calls.push_back("POST " + path + " " + body);
            if (path == "/assist/grant-control")
                co_return grant;
            if (!revokeAnswers) {
                auto wait = parlane::withContinuation<std::optional<std::string>>(
                    [this](parlane::Continuation<std::optional<std::string>> c) { unanswered.push_back(c); });
                co_return co_await wait;
            }
            co_return std::optional<std::string>(R"({"ok":true})");
        };
        s.print = [this](const std::string& line) { lines.push_back(line); };
        s.prompt = [this](const std::string& text) { prompts.push_back(text); };
        s.readLine = [this] {
            ++reads;
            return answer;
        };
        s.exit = [this](int code) {
            if (!status)
                status = code;
        };
        s.runLeg = [this](std::string, std::string) -> QCoro::Task<void> {
            if (legThrows)
                throw std::runtime_error("the media server refused the token");
            co_return;
        };
        s.setInjectionAllowed = [this](bool on) { inputAllowed.push_back(on); };
        s.watchSignals = [this](std::function<void()> f) { stop = std::move(f); };
        s.after = [this](std::chrono::milliseconds d, std::function<void()> w) {
            timers.emplace_back(d, std::move(w));
        };
        return s;
    }

    void start(const std::string& code, bool autoYes = false)
    {
        agent = AssistAgent::create(services());
        test::await(agent->run(code, autoYes), 5s);
        settle();
    }
    static void settle()
    {
        test::pumpUntil([] { return false; }, 30ms);
    }
    // Runs the earliest-made timer of `delay`; false when none is waiting.
    bool fire(std::chrono::milliseconds delay)
    {
        for (auto it = timers.begin(); it != timers.end(); ++it) {
            if (it->first != delay)
                continue;
            auto work = std::move(it->second);
            timers.erase(it);
            work();
            settle();
            return true;
        }
        return false;
    }
    int count(const std::string& prefix) const
    {
        return int(std::count_if(
            calls.begin(), calls.end(), [&](const auto& c) { return c.rfind(prefix, 0) == 0; }));
    }
    ~AssistRun()
    {
        for (auto& c : unanswered)
            c.resume(std::nullopt);
        settle();
    }
};

const std::string granted = R"({"status":"granted","helper":"Dana"})";

TEST(AssistAgent, EndingsBeforeTheGrantSendNoRevoke)
{
    struct Case {
        std::string code;
        std::optional<std::string> status;
        std::optional<std::string> answer;
        std::optional<std::string> grant;
        int exit;
        std::string line;
    };
    const std::string waiting = R"({"status":"waiting"})";
    const Case cases[] = {
        { " -!?  ", waiting, "YES", std::nullopt, 2, "assist: no session code" },
        { "ab-12", std::nullopt, "YES", std::nullopt, 1, "assist: could not " },
        { "ab-12", "not json", "YES", std::nullopt, 1, "assist: could not " },
        { "ab-12", R"({"status":"gone"})", "YES", std::nullopt, 1,
            "assist: that support session has expired" },
        { "ab-12", waiting, "y", std::nullopt, 0, "Declined. No control was given." },
        { "ab-12", waiting, std::nullopt, std::nullopt, 0, "Declined. No control was given." },
        { "ab-12", waiting, "YES", R"({"ok":false,"status":"gone","ttl":0,"url":"","token":"","room":""})", 1,
            "assist: could not start the control session" },
        { "ab-12", waiting, "YES", R"({"ok":true,"status":"granted"})", 1,
            "assist: could not start the control session" },
        { "ab-12", waiting, "YES", std::nullopt, 1, "assist: could not start the control session" },
    };
    for (const auto& c : cases) {
        AssistRun run;
        run.statuses = { c.status };
        run.answer = c.answer;
        run.grant = c.grant;
        run.start(c.code);
        EXPECT_EQ(run.status, c.exit) << c.line;
        ASSERT_FALSE(run.lines.empty());
        EXPECT_EQ(run.lines.back().rfind(c.line, 0), 0u) << run.lines.back();
        EXPECT_EQ(run.count("POST /assist/revoke-control"), 0) << c.line;
        if (c.exit == 2) {
            EXPECT_TRUE(run.calls.empty());
        }
    }
}

TEST(AssistAgent, TheCodeIsSentInCapitalsAndThePromptNamesTheHelper)
{
    AssistRun run;
    run.statuses = { R"({"status":"waiting","helper":""})" };
    run.answer = "  yes \n";
    run.start("ab-c d9");
    ASSERT_EQ(run.calls.size(), 2u);
    EXPECT_EQ(run.calls[0], "GET /assist/control-status?c=ABCD9");
    EXPECT_EQ(run.calls[1], R"(POST /assist/grant-control {"code":"ABCD9"})");
    ASSERT_GE(run.lines.size(), 3u);
    EXPECT_EQ(run.lines[0], "\nYour helper is asking to CONTROL this computer (click and type for you).");
    const std::vector<std::string> prompt { "Allow control? Type YES to allow, anything else to decline: " };
    EXPECT_EQ(run.prompts, prompt);
    EXPECT_EQ(run.lines.back(),
        "Control allowed for 29 minutes. Your helper can now help. Press Ctrl-C or close this to stop at any "
        "time.");
    EXPECT_FALSE(run.status);

    AssistRun quiet;
    quiet.statuses = { granted };
    quiet.start("x1", true);
    EXPECT_EQ(quiet.reads, 0);
    EXPECT_TRUE(quiet.prompts.empty());
    EXPECT_EQ(quiet.lines.size(), 1u);
    EXPECT_NE(quiet.lines[0].find("Dana can now help"), std::string::npos);
}

TEST(AssistAgent, TheHelpersInputFollowsThePollAndAnotherStatusEndsWithTheRevoke)
{
    AssistRun run;
    run.statuses = { granted, std::nullopt, granted, R"({"status":"revoked"})" };
    run.start("q7", true);
    EXPECT_EQ(run.inputAllowed, std::vector<bool> { true });
    ASSERT_TRUE(run.fire(3000ms)); // no answer: withheld, the session goes on
    EXPECT_EQ(run.inputAllowed, (std::vector<bool> { true, false }));
    EXPECT_FALSE(run.status);
    ASSERT_TRUE(run.fire(3000ms)); // granted again
    EXPECT_EQ(run.inputAllowed, (std::vector<bool> { true, false, true }));
    ASSERT_TRUE(run.fire(3000ms));
    EXPECT_EQ(run.inputAllowed.back(), false);
    EXPECT_EQ(run.lines.back(), "Control ended (revoked).");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.count("POST /assist/revoke-control {\"code\":\"Q7\"}"), 1);
    EXPECT_FALSE(run.fire(3000ms)) << "the poll goes on after the end";
}

TEST(AssistAgent, ASignalRevokesAndEndsAtOnceOrAfterTheGraceWhenTheServiceIsSilent)
{
    {
        AssistRun run;
        run.statuses = { granted };
        run.start("s1", true);
        ASSERT_TRUE(run.stop);
        run.stop();
        AssistRun::settle();
        EXPECT_EQ(run.inputAllowed.back(), false);
        EXPECT_EQ(run.count("POST /assist/revoke-control"), 1);
        EXPECT_EQ(run.lines.back(), "\nControl ended.");
        EXPECT_EQ(run.status, 0);
        run.stop(); // a second Ctrl-C changes nothing
        AssistRun::settle();
        EXPECT_EQ(run.count("POST /assist/revoke-control"), 1);
    }
    AssistRun silent;
    silent.statuses = { granted };
    silent.revokeAnswers = false;
    silent.start("s2", true);
    silent.stop();
    AssistRun::settle();
    EXPECT_EQ(silent.count("POST /assist/revoke-control"), 1);
    EXPECT_FALSE(silent.status);
    ASSERT_TRUE(silent.fire(1500ms));
    EXPECT_EQ(silent.status, 0);
    EXPECT_NE(silent.lines.back(), "\nControl ended.");
}

TEST(AssistAgent, TheSessionEndsAtTheShorterOfItsTimeToLiveAndThePromisedLimit)
{
    EXPECT_EQ(AssistAgent::sessionLength(1799, 1800s), 1799s);
    EXPECT_EQ(AssistAgent::sessionLength(7200, 1800s), 1800s);
    EXPECT_EQ(AssistAgent::sessionLength(0, 1800s), 1800s);
    AssistRun run;
    run.statuses = { granted };
    run.grant = R"({"ok":true,"status":"granted","ttl":7200,"url":"ws://h","token":"t","room":"r"})";
    run.start("t1", true);
    EXPECT_NE(run.lines.back().find("for 120 minutes"), std::string::npos);
    ASSERT_TRUE(run.fire(1800s));
    EXPECT_EQ(run.count("POST /assist/revoke-control"), 1);
    EXPECT_EQ(run.lines.back(), "Control ended (time limit).");
    EXPECT_EQ(run.status, 0);
    EXPECT_EQ(run.inputAllowed.back(), false);
}

TEST(AssistAgent, ALegThatCannotComeUpRevokesAndExitsOne)
{
    AssistRun run;
    run.statuses = { granted };
    run.legThrows = true;
    run.start("l1", true);
    EXPECT_EQ(run.status, 1);
    EXPECT_EQ(run.count("POST /assist/revoke-control"), 1);
    bool said = false;
    for (const auto& line : run.lines)
        said = said || line == "assist: session error: the media server refused the token";
    EXPECT_TRUE(said);
}

} // namespace
} // namespace kovra
