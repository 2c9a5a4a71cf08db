// The agent's keyboard and pointer verbs on a real X server (Xvfb, openbox, two windows of
// kovra-test-window): typed text with accents and symbols, and keys, reach the named program's
// window while the other window keeps the focus; the keymap is as before afterwards; a pid click
// lands in the program's window without moving the pointer; a raw click lands where asked and
// the pointer goes back.
#include "engine/agent/agent_input.h"
#include "engine/input/input_clocks.h"
#include "kovra_build_paths.h"
#include "support/window_manager.h"
#include "support/xvfb_server.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>
#include <gtest/gtest.h>

#include <thread>

namespace kovra {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

template <typename F> bool waitFor(F condition, std::chrono::milliseconds limit = 8000ms)
{
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (std::chrono::steady_clock::now() < deadline) {
        QCoreApplication::processEvents(QEventLoop::AllEvents, 20);
        if (condition())
            return true;
        std::this_thread::sleep_for(20ms);
    }
    return condition();
}

class Window {
public:
    Window(const std::string& display, const QString& title)
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", QString::fromStdString(display));
        env.insert("QT_QPA_PLATFORM", "xcb");
        process_.setProcessEnvironment(env);
        process_.start(KOVRA_TEST_WINDOW_PATH, { "--title", title, "--size", "400x300", "--no-pattern" });
        process_.waitForStarted(5000);
    }
    ~Window()
    {
        process_.kill();
        process_.waitForFinished(5000);
    }
    std::string text()
    {
        out_ += process_.readAllStandardOutput().toStdString();
        return out_;
    }
    // The characters its key events carried, in order.
    std::string typed()
    {
        std::string t;
        const std::string all = text();
        size_t start = 0;
        for (size_t nl; (nl = all.find('\n', start)) != std::string::npos; start = nl + 1) {
            const std::string line = all.substr(start, nl - start);
            if (line.rfind("key ", 0) == 0) {
                const auto second = line.find(' ', 4);
                const std::string ch = line.substr(second + 1);
                t += ch == "-" ? "" : ch;
            }
        }
        return t;
    }
    uint32_t id() { return uint32_t(std::stoul(word(1))); }
    int32_t pid() { return int32_t(std::stol(word(2))); }

private:
    std::string word(int n)
    {
        const std::string all = text();
        const auto at = all.find("ready ");
        if (at == std::string::npos)
            return "0";
        std::string line = all.substr(at, all.find('\n', at) - at);
        size_t start = 0;
        for (int i = 0; i < n; ++i)
            start = line.find(' ', start) + 1;
        return line.substr(start, line.find(' ', start) - start);
    }
    QProcess process_;
    std::string out_;
};

class AgentInputX11 : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (QStandardPaths::findExecutable("openbox").isEmpty()
            || QStandardPaths::findExecutable("Xvfb").isEmpty())
            GTEST_SKIP() << "needs openbox and Xvfb";
        xvfb_ = std::make_unique<test::XvfbServer>(1280, 1024);
        ASSERT_TRUE(xvfb_->ok());
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.insert("DISPLAY", QString::fromStdString(xvfb_->display()));
        wm_.setProcessEnvironment(env);
        wm_.start("openbox", {});
        ASSERT_TRUE(wm_.waitForStarted(5000));
        kovra::test::waitForWindowManager(xvfb_->display());
        server_ = platform::makeWindowServer(platform::WindowServerBackend::x11, xvfb_->display());
        poster_ = platform::EventPoster::openX11(xvfb_->display());
        ASSERT_TRUE(server_ && poster_);
        ASSERT_TRUE(waitFor([&] { return server_->windows().has_value(); }));
        target_ = std::make_unique<Window>(xvfb_->display(), "Target");
        ASSERT_TRUE(waitFor([&] { return target_->text().find("ready ") != std::string::npos; }));
        person_ = std::make_unique<Window>(xvfb_->display(), "Person");
        ASSERT_TRUE(waitFor([&] { return person_->text().find("ready ") != std::string::npos; }));
        ASSERT_TRUE(waitFor([&] { return server_->focusedWindow() == person_->id(); }))
            << "the person's window";

        sim_ = std::make_shared<platform::SimWindowElements>();
        sim_->setTrusted(false);
        AgentElements::Services e;
        e.elements = sim_;
        e.ownPid = 1;
        e.target = target();
        e.onMain = [](std::chrono::milliseconds, std::function<void()> w) {
            w();
            return true;
        };
        elements_ = std::make_unique<AgentElements>(std::move(e));
        AgentInput::Services s;
        s.elements = elements_.get();
        s.poster = poster_;
        s.server = server_;
        s.target = target();
        s.idleSeconds = [this] { return idle_; };
        s.screenLocked = [] { return false; };
        s.switches = [] { return json::object(); };
        s.leases = &leases_;
        s.log = [this](const std::string& line) { logged_.push_back(line); };
        input_ = std::make_unique<AgentInput>(std::move(s));
    }
    void TearDown() override
    {
        person_.reset();
        target_.reset();
        wm_.kill();
        wm_.waitForFinished(5000);
    }
    std::function<std::optional<std::pair<int32_t, std::string>>(const json&)> target()
    {
        return [this](const json& a) -> std::optional<std::pair<int32_t, std::string>> {
            if (a.value("bundle", "") == "kovra-test-window" && target_)
                return std::make_pair(target_->pid(), std::string("kovra-test-window"));
            return std::nullopt;
        };
    }

    std::unique_ptr<test::XvfbServer> xvfb_;
    QProcess wm_;
    std::shared_ptr<platform::WindowServer> server_;
    std::shared_ptr<platform::EventPoster> poster_;
    std::unique_ptr<Window> target_;
    std::unique_ptr<Window> person_;
    std::shared_ptr<platform::SimWindowElements> sim_;
    std::unique_ptr<AgentElements> elements_;
    std::unique_ptr<AgentInput> input_;
    ControlLeaseStore leases_;
    std::optional<double> idle_ = 400;
    std::vector<std::string> logged_;
};

TEST_F(AgentInputX11, TextAndKeysReachTheProgramWhileThePersonKeepsTheFocus)
{
    const std::string text = "Zoë paid 5€ — naïve ß/«ok»! 漢字 plus thirty more letters to cross a chunk";
    auto r = input_->type({ { "bundle", "kovra-test-window" }, { "text", text } });
    ASSERT_EQ(r.status, 200) << r.json.dump();
    EXPECT_EQ(r.json["chars"], QString::fromStdString(text).size());
    ASSERT_TRUE(waitFor([&] { return target_->typed() == text; })) << target_->typed();
    EXPECT_EQ(person_->typed(), "");
    EXPECT_EQ(server_->focusedWindow(), person_->id());
    EXPECT_EQ(logged_.back(),
        "type " + std::to_string(QString::fromStdString(text).size()) + " chars into kovra-test-window");
    // The program answers the ping that tells when it has read a chunk.
    EXPECT_TRUE(server_->waitForClient(target_->id(), 2000ms));
    // The spare keycodes are empty again: "€" has no key of its own on the layout.
    EXPECT_EQ(poster_->restoreSpareKeys(), 0);

    auto key = input_->key({ { "bundle", "kovra-test-window" }, { "keyCode", 0 }, { "mods", { "SHIFT" } } });
    ASSERT_EQ(key.status, 200);
    ASSERT_TRUE(waitFor([&] { return target_->typed() == text + "A"; })) << target_->typed();
    EXPECT_EQ(input_->key({ { "bundle", "kovra-test-window" }, { "keyCode", 128 } }).status, 400);
    EXPECT_EQ(
        input_->key({ { "bundle", "kovra-test-window" }, { "keyCode", 1 }, { "mods", { "cmd", "hyper" } } })
            .json["reason"],
        "mods are cmd, shift, opt, ctrl, fn");
    EXPECT_EQ(input_->type({ { "bundle", "nobody" }, { "text", "x" } }).status, 404);
    EXPECT_EQ(input_->type({ { "bundle", "kovra-test-window" }, { "text", "" } }).status, 400);
}

TEST_F(AgentInputX11, ClicksLandAsTheVerbChoosesThem)
{
    const auto frame = server_->window(target_->id())->frame;
    const double x = frame.x + 200, y = frame.y + 250;
    const auto pointerBefore = poster_->pointerLocation();
    auto pid = input_->clickVerb({ { "bundle", "kovra-test-window" }, { "x", x }, { "y", y } });
    ASSERT_EQ(pid.status, 200) << pid.json.dump();
    EXPECT_FALSE(pid.json["cursorMoved"].get<bool>());
    ASSERT_TRUE(waitFor([&] { return target_->text().find("press 200 250 1") != std::string::npos; }))
        << target_->text();
    EXPECT_EQ(poster_->pointerLocation(), pointerBefore);
    EXPECT_EQ(
        input_->clickVerb({ { "bundle", "kovra-test-window" }, { "x", 5000 }, { "y", 5 } }).status, 404);

    // A raw click (nobody used the computer for 400 s) lands where asked; the pointer goes back.
    auto raw = input_->clickVerb({ { "x", x - 50 }, { "y", y - 20 } });
    ASSERT_EQ(raw.status, 200) << raw.json.dump();
    EXPECT_EQ(raw.json["via"], "raw");
    ASSERT_TRUE(waitFor([&] { return target_->text().find("press 150 230 1") != std::string::npos; }));
    EXPECT_TRUE(waitFor([&] { return poster_->pointerLocation() == pointerBefore; }));

    idle_ = 12;
    auto refused = input_->clickVerb({ { "x", x }, { "y", y }, { "via", "raw" } });
    EXPECT_EQ(refused.status, 423);
    EXPECT_NE(refused.json["reason"].get<std::string>().find("12 s ago"), std::string::npos);
    for (const json& bad : { json { { "x", 1e300 * 10 }, { "y", 1 } }, json { { "x", 2e9 }, { "y", 1 } },
             json { { "x", "1" }, { "y", 1 } } })
        EXPECT_EQ(input_->clickVerb(bad).json["reason"], "click needs \"x\" and \"y\"");
    EXPECT_EQ(input_->pointClick({ { "x", 1 }, { "y", 1 }, { "via", "mouse" } }).status, 400);
}

} // namespace
} // namespace kovra
