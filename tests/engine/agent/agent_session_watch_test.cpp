// The watch of coding-agent sessions: hook posts, the transition table, the terminal scan over
// the simulated accessibility text, the quiet timer, the to-do list's next step, the settings.
#include "engine/agent/agent_session_watch.h"
#include "platform/accessibility.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <fstream>

namespace kovra {
namespace {

using State = AgentStateEvent::State;

struct Sent {
    AgentStateEvent event;
    bool dataOnly;
};

struct Watch {
    double now = 1000;
    std::vector<Sent> sent;
    std::vector<std::string> lines;
    std::optional<std::string> front = std::string("org.example.Term");
    std::map<std::string, std::int32_t> running;
    platform::SimAccessibility text;
    AgentSessionWatch watch;
    explicit Watch(AgentSessionWatch::Config config = {})
        : watch(config, services())
    {
    }
    AgentSessionWatch::Services services()
    {
        AgentSessionWatch::Services s;
        s.deliver = [this](const AgentStateEvent& e, bool dataOnly) { sent.push_back({ e, dataOnly }); };
        s.log = [this](const std::string& line) { lines.push_back(line); };
        s.frontmostBundle = [this] { return front; };
        s.runningApp = [this](const std::string& bundle) -> std::optional<std::int32_t> {
            const auto it = running.find(bundle);
            return it == running.end() ? std::nullopt : std::optional(it->second);
        };
        s.windowTextTail = [this](std::int32_t pid) { return text.windowText(pid); };
        s.now = [this] { return now; };
        return s;
    }
    bool hook(const std::string& body)
    {
        return watch.handleHook("POST /hook HTTP/1.1\r\nHost: x\r\n\r\n" + body);
    }
};

TEST(AgentSessionWatch, HookPostsAndTheirRefusals)
{
    Watch w;
    w.front.reset();
    EXPECT_TRUE(w.hook(R"({"state":"needs_input","detail":"Allow rm?"})"));
    ASSERT_EQ(w.sent.size(), 1u);
    EXPECT_EQ(w.sent[0].event.state, State::needsInput);
    EXPECT_EQ(w.sent[0].event.app, "Terminal");
    EXPECT_EQ(w.sent[0].event.bundle, "terminal") << "no other system's program is made up";
    EXPECT_EQ(w.sent[0].event.detail, "Allow rm?");
    EXPECT_FALSE(w.sent[0].dataOnly);
    EXPECT_TRUE(w.hook(R"({"state":"needs_input","detail":"Allow rm?"})"));
    EXPECT_EQ(w.sent.size(), 1u) << "the same state again says nothing";
    ASSERT_FALSE(w.lines.empty());
    EXPECT_EQ(w.lines[0], "agentwatch: Terminal \u2192 needs_input [hook] Allow rm?");
    // The frontmost application names the session when the post does not.
    w.front = "org.example.Term";
    const std::string longDetail(150, 'd');
    EXPECT_TRUE(w.hook(
        R"({"state":"working","next":")" + std::string(150, 'n') + R"(","detail":")" + longDetail + "\"}"));
    ASSERT_EQ(w.sent.size(), 2u);
    EXPECT_EQ(w.sent[1].event.bundle, "org.example.Term");
    EXPECT_EQ(w.sent[1].event.next, std::string(100, 'n'));
    EXPECT_EQ(w.sent[1].event.detail, longDetail);
    EXPECT_TRUE(w.sent[1].dataOnly);
    for (const std::string bad :
        { R"({"state":"Working"})", R"({"app":"x"})", "[1]", "not json", R"({"state":3})" })
        EXPECT_FALSE(w.hook(bad)) << bad;
    EXPECT_FALSE(w.watch.handleHook("POST /hook HTTP/1.1\r\n{\"state\":\"idle\"}"));
    EXPECT_TRUE(w.watch.handleHook("GET /ping HTTP/1.1\r\n\r\n"));
    EXPECT_FALSE(w.watch.handleHook("PUT /x HTTP/1.1\r\n\r\n{\"state\":\"idle\"}"));
    EXPECT_EQ(w.sent.size(), 2u);
}

TEST(AgentSessionWatch, TransitionTable)
{
    // stored state (set up by a sequence), reported state → stored afterwards, what is sent.
    enum class Out { nothing, dataOnly, event };
    const struct {
        std::vector<State> before;
        State reported;
        State after;
        Out out;
    } cases[] = {
        { {}, State::working, State::working, Out::dataOnly },
        { {}, State::needsInput, State::needsInput, Out::event },
        { {}, State::done, State::idle, Out::nothing },
        { {}, State::idle, State::idle, Out::nothing },
        { { State::working }, State::working, State::working, Out::dataOnly },
        { { State::working }, State::needsInput, State::needsInput, Out::event },
        { { State::working }, State::done, State::idle, Out::event },
        { { State::working }, State::idle, State::idle, Out::nothing },
        { { State::needsInput }, State::working, State::working, Out::dataOnly },
        { { State::needsInput }, State::needsInput, State::needsInput, Out::nothing },
        { { State::needsInput }, State::done, State::idle, Out::event },
        { { State::needsInput }, State::idle, State::idle, Out::nothing },
    };
    for (const auto& c : cases) {
        Watch w;
        for (const auto s : c.before)
            w.watch.transition("b", "App", s, "", "", "hook");
        w.sent.clear();
        w.watch.transition("b", "App", c.reported, "d", "n", "hook");
        EXPECT_EQ(w.watch.stateOf("b"), c.after) << AgentSessionWatch::rawValue(c.reported);
        const Out out = w.sent.empty() ? Out::nothing : w.sent[0].dataOnly ? Out::dataOnly : Out::event;
        EXPECT_EQ(out, c.out) << int(c.before.size()) << " → " << AgentSessionWatch::rawValue(c.reported);
        if (!w.sent.empty()) {
            EXPECT_EQ(w.sent[0].event.state, c.reported);
        }
    }
}

TEST(AgentSessionWatch, ScanReadsTerminalTextAndTheQuietTimerEndsASession)
{
    AgentSessionWatch::Config config;
    config.terminals = { { "com.googlecode.iterm2", "iTerm" } };
    Watch w(config);
    w.running["com.googlecode.iterm2"] = 77;
    w.text.setWindowText(77, "Claude\n\u2502 Do you want to proceed? \u2502\n  esc to interrupt\n");
    w.watch.scanTick();
    ASSERT_EQ(w.sent.size(), 1u);
    EXPECT_EQ(w.sent[0].event.state, State::needsInput); // a needs-input phrase wins over working
    EXPECT_EQ(w.sent[0].event.app, "Claude Code");
    EXPECT_EQ(w.sent[0].event.detail, "Do you want to proceed?");
    w.text.setWindowText(77, "\u23FA Working on it\n\u2610 write the tests\n");
    w.watch.scanTick();
    ASSERT_EQ(w.sent.size(), 2u);
    EXPECT_EQ(w.sent[1].event.app, "iTerm");
    EXPECT_EQ(w.sent[1].event.next, "write the tests");
    EXPECT_TRUE(w.sent[1].dataOnly);
    // The phrases go away: done on the first tick more than 12 s after they were last seen.
    w.text.setWindowText(77, "$ ");
    w.now += 12;
    w.watch.scanTick();
    EXPECT_EQ(w.sent.size(), 2u);
    w.now += 0.5;
    w.watch.scanTick();
    ASSERT_EQ(w.sent.size(), 3u);
    EXPECT_EQ(w.sent[2].event.state, State::done);
    EXPECT_FALSE(w.sent[2].dataOnly);
    EXPECT_EQ(w.watch.stateOf("com.googlecode.iterm2"), State::idle);
    // A terminal that quit loses its entry without a word.
    w.watch.transition("com.googlecode.iterm2", "iTerm", State::needsInput, "", "", "hook");
    w.running.clear();
    w.watch.scanTick();
    EXPECT_EQ(w.watch.stateOf("com.googlecode.iterm2"), std::nullopt);
    EXPECT_EQ(w.sent.size(), 4u);
}

TEST(AgentSessionWatch, NextStepReadsTheLastToDoBlock)
{
    const struct {
        std::string text;
        std::string next;
    } cases[] = {
        { "\u2612 done one\n\u2610 second\n\u2610 third\n", "second" },
        { "  \u23BF  \u2612 a\n     \u25A1  framed open  \n", "framed open" },
        { "\u2612 a\n\u2612 b\n", "" },
        { "\u2610 early\ntext between\n\u2612 late\n", "" },
        { "\u2612 a\n\n\u2610 after a blank\n", "after a blank" },
        { "no list at all", "" },
        { "\u2610 " + std::string(150, 'x'), std::string(100, 'x') },
    };
    for (const auto& c : cases)
        EXPECT_EQ(AgentSessionWatch::nextStep(c.text), c.next) << c.text;
}

TEST(AgentSessionWatch, SettingsFileKeepsDefaultsForWhatItCannotUse)
{
    QTemporaryDir dir;
    const std::string file = dir.path().toStdString() + "/agentwatch.json";
    const auto defaults = AgentSessionWatch::loadConfig(file);
    EXPECT_EQ(defaults.port, 9786);
    EXPECT_TRUE(defaults.enabled);
    // The desktop's terminals that show their screen on the accessibility bus.
    ASSERT_EQ(defaults.terminals.size(), 9u);
    EXPECT_EQ(defaults.terminals.front(),
        (std::pair<std::string, std::string> { "org.gnome.Terminal", "Terminal" }));
    for (const auto& [id, name] : defaults.terminals)
        EXPECT_EQ(id.find("com.apple."), std::string::npos) << id;
    std::ofstream(file) << R"({"port": 70000, "scanInterval": -1, "doneAfterQuiet": 5, "enabled": false,
        "terminals": {"org.gnome.Terminal": "Terminal"}})";
    const auto c = AgentSessionWatch::loadConfig(file);
    EXPECT_EQ(c.port, 9786);
    EXPECT_EQ(c.scanInterval, 3);
    EXPECT_EQ(c.doneAfterQuiet, 5);
    EXPECT_FALSE(c.enabled);
    ASSERT_EQ(c.terminals.size(), 1u);
    EXPECT_EQ(c.terminals[0].first, "org.gnome.Terminal");
}

} // namespace
} // namespace kovra
