// The element verbs over the sim's trees: ax/find's order, scopes, limits and unreadable
// elements; ax/press, ax/set and ax/action by path, index and ranked pick (refusing to guess);
// the menu verb's title walk; the Electron switch once per launch; the settle wait; the guard
// over this app's own Access switches, also when the main thread cannot confirm.
#include "engine/agent/agent_elements.h"

#include <gtest/gtest.h>

namespace kovra {
namespace {

using nlohmann::json;
using platform::UIElement;

constexpr int32_t kApp = 100;
constexpr int32_t kOwn = 4242;

UIElement node(uint64_t id, std::string role, std::string title, std::optional<uint64_t> parent,
    platform::CaptureRect frame = { 0, 0, 10, 10 })
{
    UIElement e;
    e.id = id;
    e.role = std::move(role);
    e.title = std::move(title);
    e.parent = parent;
    e.frame = frame;
    e.actions = { "AXPress" };
    return e;
}

class AgentElementsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        sim_ = std::make_shared<platform::SimWindowElements>();
        sim_->add(kApp, node(1, "AXWindow", "Main", std::nullopt));
        sim_->add(kApp, node(11, "AXButton", "Save", 1));
        sim_->add(kApp, node(12, "AXButton", "Save All", 1));
        auto field = node(13, "AXTextField", "", 1);
        field.value = "sav";
        sim_->add(kApp, field);
        sim_->add(kApp, node(50, "AXMenuBar", "", std::nullopt));
        sim_->add(kApp, node(51, "AXMenuBarItem", "File", 50));
        sim_->add(kApp, node(52, "AXMenu", "", 51));
        sim_->add(kApp, node(53, "AXMenuItem", "Export\u2026", 52));
        auto close = node(54, "AXMenuItem", "Close", 52);
        close.enabled = false;
        sim_->add(kApp, close);
        sim_->add(kApp, node(2, "AXWindow", "Second", std::nullopt));
        sim_->add(kApp, node(21, "AXButton", "Open", 2));
        sim_->setFocusedWindow(kApp, 2);
        auto sw = node(91, "AXCheckBox", "Remote commands", std::nullopt);
        sw.identifier = "kovra.access.exec";
        sim_->add(kOwn, sw);
        sim_->add(kOwn, node(92, "AXStaticText", "inside", 91));
        makeElements();
    }
    void makeElements(ElectronAX::Services e = {})
    {
        AgentElements::Services s;
        s.elements = sim_;
        if (e.launch)
            s.electron = std::make_shared<ElectronAX>(std::move(e));
        s.ownPid = kOwn;
        s.target = [](const json& args) -> std::optional<std::pair<int32_t, std::string>> {
            const int pid = args.value("pid", 0);
            if (pid == kApp)
                return std::make_pair(kApp, std::string("org.example.editor"));
            if (pid == kOwn)
                return std::make_pair(kOwn, std::string("kovra-desktop"));
            return std::nullopt;
        };
        s.frontmostBundle = [] { return std::string("org.example.editor"); };
        s.onMain = [this](std::chrono::milliseconds, std::function<void()> work) {
            if (!mainAnswers_)
                return false;
            work();
            return true;
        };
        s.sleep = [this](double seconds) { slept_.push_back(seconds); };
        s.log = [this](const std::string& line) { logged_.push_back(line); };
        s.settleBudget = 0.2;
        elements_ = std::make_unique<AgentElements>(std::move(s));
    }
    std::vector<std::string> paths(const AgentResponse& r)
    {
        std::vector<std::string> out;
        for (const auto& e : r.json["elements"])
            out.push_back(e["role"].get<std::string>() + ":" + e["title"].get<std::string>());
        return out;
    }

    std::shared_ptr<platform::SimWindowElements> sim_;
    std::unique_ptr<AgentElements> elements_;
    bool mainAnswers_ = true;
    std::vector<double> slept_;
    std::vector<std::string> logged_;
};

TEST_F(AgentElementsTest, FindSearchesTheFocusedWindowFirstAndMenusLastWithinItsScope)
{
    auto all = elements_->axFind({ { "pid", kApp }, { "interactive", true } });
    ASSERT_EQ(all.status, 200);
    EXPECT_EQ(paths(all),
        (std::vector<std::string> { "AXButton:Open", "AXButton:Save", "AXButton:Save All",
            "AXTextField:", "AXMenuBarItem:File", "AXMenuItem:Export\u2026", "AXMenuItem:Close" }));
    EXPECT_EQ(all.json["elements"][0]["path"], "2.0"); // the second window, searched first
    EXPECT_FALSE(all.json["truncated"].get<bool>());

    auto windows = elements_->axFind({ { "pid", kApp }, { "interactive", true }, { "scope", "windows" } });
    EXPECT_EQ(windows.json["count"], 4);
    auto menus = elements_->axFind({ { "pid", kApp }, { "scope", "menubar" }, { "label", "export..." } });
    ASSERT_EQ(menus.json["count"], 1); // the ellipsis character matches three full stops
    EXPECT_EQ(menus.json["elements"][0]["path"], "1.0.0.0");

    EXPECT_EQ(elements_->axFind({ { "pid", kApp }, { "scope", "desk" } }).status, 400);
    auto none = elements_->axFind({ { "pid", kApp }, { "limit", 0 } });
    EXPECT_EQ(none.json["count"], 0);
    EXPECT_EQ(none.json["visited"], 0);
    EXPECT_EQ(elements_->axFind({ { "pid", 7 } }).status, 404);
    sim_->setTrusted(false);
    EXPECT_EQ(elements_->axFind({ { "pid", kApp } }).status, 403);
}

TEST_F(AgentElementsTest, AnUnreadableElementTruncatesTheSearchButOtherBranchesAreSearched)
{
    sim_->setUnreadable(2, true);
    sim_->setFocusedElement(kApp, 11);
    auto r = elements_->axFind({ { "pid", kApp }, { "role", "AXButton" } });
    EXPECT_EQ(r.json["unreadable"], 1);
    EXPECT_TRUE(r.json["truncated"].get<bool>());
    EXPECT_EQ(r.json["count"], 2);
    EXPECT_FALSE(r.json["elements"][0].contains("focused")); // no focus mark on a cut search
}

TEST_F(AgentElementsTest, PressPicksOneControlOrRefusesToGuess)
{
    struct Case {
        json args;
        int status;
        std::string matchedBy; // or a piece of the reason
    };
    const std::vector<Case> cases {
        { { { "label", "Save" } }, 200, "exact" },
        { { { "label", "sav" }, { "role", "AXButton" } }, 409,
            "only partly matches several different controls" },
        { { { "label", "save" }, { "exact", true }, { "role", "AXTextField" } }, 404, "no exact match" },
        { { { "role", "AXButton" } }, 200, "role" },
        { { { "role", "AXButton" }, { "index", 2 } }, 200, "index" },
        { { { "role", "AXButton" }, { "index", 3 } }, 404, "no match #3 for role AXButton" },
        { { { "path", "0.1" } }, 200, "path" },
        { { { "path", "0.1" }, { "label", "Open" } }, 409,
            "no longer matches (it is AXButton \"Save All\")" },
        { { { "path", "0.9" } }, 404, "no element at path 0.9" },
        { { { "path", "1.a" } }, 404, "no element at path 1.a" },
        { json::object(), 400, "give a path from ax/find" },
    };
    for (const auto& c : cases) {
        json args = c.args;
        args["pid"] = kApp;
        args["settle"] = false;
        const auto r = elements_->axAct(args, std::nullopt, "AXPress");
        EXPECT_EQ(r.status, c.status) << args.dump();
        if (r.status == 200)
            EXPECT_EQ(r.json["matchedBy"], c.matchedBy) << args.dump();
        else
            EXPECT_NE(r.json["reason"].get<std::string>().find(c.matchedBy), std::string::npos)
                << r.json.dump();
    }
    // Only partial matches while the search could not look everywhere: nothing is pressed.
    sim_->setUnreadable(1, true);
    const auto before = sim_->presses().size();
    const auto r = elements_->axAct({ { "pid", kApp }, { "label", "pe" } }, std::nullopt, "AXPress");
    EXPECT_EQ(r.status, 404);
    EXPECT_TRUE(r.json["truncated"].get<bool>());
    EXPECT_EQ(sim_->presses().size(), before);
}

TEST_F(AgentElementsTest, SetAndActionOutcomesAndTheirErrors)
{
    auto set
        = elements_->axAct({ { "pid", kApp }, { "path", "0.2" }, { "settle", false } }, "hello", "AXPress");
    EXPECT_EQ(set.status, 200);
    EXPECT_EQ(sim_->element(13)->value, "hello");
    auto flag = elements_->axAct(
        { { "pid", kApp }, { "path", "0.2" }, { "attribute", "AXFocused" }, { "settle", false } }, "Yes",
        "AXPress");
    EXPECT_EQ(flag.status, 200);
    auto bad = elements_->axAct(
        { { "pid", kApp }, { "path", "0.2" }, { "attribute", "AXTitle" } }, "x", "AXPress");
    EXPECT_EQ(bad.status, 400);
    EXPECT_EQ(bad.json["reason"],
        "attribute is AXValue (text) or one of AXDisclosing, AXExpanded, AXFocused, AXSelected with value "
        "true/false");

    sim_->setPressOutcome(11, platform::WindowElements::actionUnsupported);
    auto unsupported = elements_->axAct({ { "pid", kApp }, { "path", "0.0" } }, std::nullopt, "AXPress");
    EXPECT_EQ(unsupported.status, 422);
    EXPECT_TRUE(unsupported.json["settled"].get<bool>());
    sim_->setPressOutcome(11, platform::WindowElements::cannotComplete);
    auto unknown = elements_->axAct({ { "pid", kApp }, { "path", "0.0" } }, std::nullopt, "AXPress");
    EXPECT_EQ(unknown.status, 500);
    EXPECT_TRUE(unknown.json["unconfirmed"].get<bool>());
    EXPECT_EQ(
        logged_.back(), "AXPress org.example.editor AXButton \"\" \u2192 -25204"); // no names by default
}

TEST_F(AgentElementsTest, TheOwnAccessSwitchesChangeOnlyByThePersonsHand)
{
    auto byLabel
        = elements_->axAct({ { "pid", kOwn }, { "label", "Remote commands" } }, std::nullopt, "AXPress");
    EXPECT_EQ(byLabel.status, 403);
    EXPECT_EQ(byLabel.json["reason"], AgentElements::accessSwitchText());
    auto inside = elements_->axAct({ { "pid", kOwn }, { "path", "0.0" } }, std::nullopt, "AXPress");
    EXPECT_EQ(inside.status, 403); // an element inside a switch counts as the switch
    sim_->setFocusedElement(kOwn, 92);
    EXPECT_EQ(elements_->focusedAccessSwitchRefusal(kOwn), AgentElements::accessSwitchText());
    EXPECT_EQ(elements_->focusedAccessSwitchRefusal(kApp), std::nullopt);
    mainAnswers_ = false;
    EXPECT_EQ(elements_->accessSwitchRefusal(kOwn, 21), AgentElements::accessSwitchUnconfirmedText());
    EXPECT_TRUE(sim_->presses().empty());
    EXPECT_EQ(AgentElements::accessSwitchPointDecision(
                  5, 5, std::vector<platform::CaptureRect> { { 0, 0, 10, 10 } }),
        AgentElements::accessSwitchText());
    EXPECT_EQ(AgentElements::accessSwitchPointDecision(
                  50, 5, std::vector<platform::CaptureRect> { { 0, 0, 10, 10 } }),
        std::nullopt);
}

TEST_F(AgentElementsTest, MenuWalksTitlesFromTheMenuBarDown)
{
    const auto menu = [this](json titles, json more = json::object()) {
        json args = { { "pid", kApp }, { "menu", titles }, { "settle", false } };
        args.update(more);
        return elements_->menu(args);
    };
    auto ok = menu({ "File", "export..." });
    EXPECT_EQ(ok.status, 200);
    EXPECT_EQ(sim_->presses().back(), 53u);
    EXPECT_EQ(logged_.back(), "menu org.example.editor File (depth 2) \u2192 0");
    auto wrong = menu({ "File", "Print" });
    EXPECT_EQ(wrong.status, 404);
    EXPECT_EQ(wrong.json["reason"], "no menu \"Print\" at level 2; there: Export\u2026 | Close");
    EXPECT_EQ(menu({ "File", "Exp" }).status, 404); // contained is not equal
    EXPECT_EQ(menu({ "File" }).status, 400);
    EXPECT_EQ(menu({ "File", "Close" }).status, 409);
    auto forced = menu({ "File", "Close" }, { { "force", true } });
    EXPECT_EQ(forced.status, 200);
    EXPECT_TRUE(forced.json["wasDisabled"].get<bool>());
    sim_->remove(50);
    EXPECT_EQ(menu({ "File", "Close" }).json["reason"], "org.example.editor has no menu bar");
}

TEST_F(AgentElementsTest, ElectronIsSwitchedOncePerLaunchAndThePauseCountsAgainstTheSearch)
{
    double launchedAt = 1000.5;
    std::map<std::string, std::string> env;
    ElectronAX::Services e;
    e.launch = [&](int32_t) {
        return std::optional(
            ElectronAX::Launch { "org.example.chat", std::filesystem::path("/opt/chat"), launchedAt });
    };
    e.exists = [](const std::filesystem::path& p) { return p == "/opt/chat/resources/app.asar"; };
    e.marker = "resources/app.asar";
    e.env = [&] { return env; };
    makeElements(std::move(e));
    elements_->axFind({ { "pid", kApp } });
    elements_->axFind({ { "pid", kApp } });
    EXPECT_EQ(slept_, std::vector<double> { 0.3 });
    launchedAt = 2000.25; // launched again
    env[ElectronAX::envKey] = "0";
    elements_->axFind({ { "pid", kApp } });
    EXPECT_EQ(slept_.size(), 1u);
    EXPECT_EQ(ElectronAX::launchKey(7, 12.5), "7-12.500000");
    EXPECT_FALSE(ElectronAX({}).shouldEnable("com.anthropic.claudefordesktop", "/opt/chat", true));
}

TEST_F(AgentElementsTest, SettleWaitsForTheProgramToAnswerAgain)
{
    EXPECT_EQ(elements_->settleFields({ { "settle", false } }, kApp), json::object());
    auto answered = elements_->settleFields(json::object(), kApp);
    EXPECT_TRUE(answered["settled"].get<bool>());
    sim_->setUnreadable(platform::SimWindowElements::applicationId(kApp), true);
    auto silent = elements_->settleFields(json::object(), kApp);
    EXPECT_FALSE(silent["settled"].get<bool>());
    EXPECT_GE(silent["settledMs"].get<long long>(), 190);
}

TEST(AXRules, LimitsPathsAndNodeForms)
{
    EXPECT_EQ(AgentElements::searchBudget({ { "budgetMs", 100 } }), 0.5);
    EXPECT_EQ(AgentElements::searchBudget({ { "budgetMs", 60000 } }), 30);
    EXPECT_EQ(AgentElements::maxValue({ { "maxValue", 10 } }), 200);
    EXPECT_EQ(AgentElements::maxValue({ { "maxValue", 1000000 } }), 20000);
    EXPECT_EQ(AXRules::parsePath("0..2"), (std::vector<int> { 0, 2 }));
    EXPECT_EQ(AXRules::parsePath(""), std::nullopt);
    EXPECT_EQ(AXRules::parsePath("."), std::nullopt);
    EXPECT_EQ(AgentElements::boolValue("TRUE"), true);
    EXPECT_EQ(AgentElements::boolValue("0"), false);
    EXPECT_EQ(AgentElements::boolValue(""), std::nullopt);
    AXNode field;
    field.role = "AXTextField";
    field.value = std::string(250, 'x');
    field.frame = { std::numeric_limits<double>::infinity(), 2.9, 3, 4 };
    const auto j = field.json(200);
    EXPECT_EQ(j["value"].get<std::string>().size(), 200u);
    EXPECT_EQ(j["valueLength"], 250);
    EXPECT_EQ(j["labelFrom"], "value");
    EXPECT_EQ(j["label"].get<std::string>().size(), 200u);
    EXPECT_EQ(j["frame"]["x"], 0);
    EXPECT_EQ(j["frame"]["y"], 2);
    AXNode saveAs;
    saveAs.role = "AXButton";
    saveAs.title = "Save As\u2026";
    AXNode save = saveAs;
    save.title = "Save";
    EXPECT_EQ(AXRules::pick({ save, saveAs }, "sav", false, true).kind, AXRules::Pick::Kind::ambiguous);
    EXPECT_EQ(AXRules::pick({ save, save }, "sav", false, true).matchedBy, "partial");
    EXPECT_EQ(AXRules::pick({ save, saveAs }, "sav", false, false).kind, AXRules::Pick::Kind::incomplete);
}

// What a set did, judged from the value read back: numbers as numbers, a value the program kept
// instead said, an empty reading (a password field) taken for no answer.
TEST(AgentElementsSet, TheValueReadBackSaysWhetherTheProgramKeptAnother)
{
    struct Case {
        const char* asked;
        const char* now;
        bool adjusted;
        std::string note;
    };
    const Case cases[] = {
        { "40", "40", false, "" },
        { "40.0", "40", false, "" },
        { "1e9", "100", true,
            "the program holds 100, not 1e9: it keeps the value within its own range and steps" },
        { "Ada Lovelace", "Ada Lovel", true,
            "the program shows \"Ada Lovel\" rather than the text sent (it may limit, filter or reformat "
            "what "
            "it takes)" },
        { "hunter2", "", false, "" },
    };
    for (const auto& c : cases) {
        const auto outcome = AgentElements::setOutcome(c.asked, c.now);
        EXPECT_EQ(outcome.adjusted, c.adjusted) << c.asked;
        EXPECT_EQ(outcome.note, c.note) << c.asked;
    }
}

} // namespace
} // namespace kovra
