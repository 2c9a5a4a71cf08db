// The element verbs over this app's own widgets (offscreen Qt), as the agent interface serves
// them: each verb runs on another thread and OwnElements hops to the main thread, which runs the
// app's loop meanwhile. ax/find finds the window's controls and its menu bar (a password's text
// never read); ax/press runs a button's handler; ax/set writes a text field; ax/action toggles a
// check box and refuses an action a widget has not; the menu verb triggers a command by its
// titles; the person-only button and the Access switches refuse every agent.
#include "app/agent/own_elements.h"
#include "app/agent/screen_control_views.h"
#include "engine/agent/agent_elements.h"
#include "platform/hidden_windows.h"
#include "platform/main_hop.h"
#include "support/async_wait.h"

#include <QCheckBox>
#include <QLabel>
#include <QLineEdit>
#include <QMainWindow>
#include <QMenuBar>
#include <QPushButton>
#include <QVBoxLayout>
#include <gtest/gtest.h>

#include <future>
#include <unistd.h>

namespace kovra {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

class OwnElementsTest : public ::testing::Test {
protected:
    void SetUp() override
    {
        window_ = std::make_unique<QMainWindow>();
        window_->setWindowTitle(QStringLiteral("Own test window"));
        auto* body = new QWidget;
        auto* layout = new QVBoxLayout(body);
        save_ = new QPushButton(QStringLiteral("&Save"));
        save_->setObjectName(QStringLiteral("kovra.test.save"));
        QObject::connect(save_, &QPushButton::clicked, [this] { ++saves_; });
        off_ = new QPushButton(QStringLiteral("Unavailable"));
        off_->setEnabled(false);
        name_ = new QLineEdit(QStringLiteral("draft"));
        name_->setAccessibleName(QStringLiteral("Name"));
        secret_ = new QLineEdit(QStringLiteral("hunter2"));
        secret_->setAccessibleName(QStringLiteral("Password"));
        secret_->setEchoMode(QLineEdit::Password);
        wrap_ = new QCheckBox(QStringLiteral("Wrap lines"));
        access_ = new QCheckBox(QStringLiteral("Remote commands"));
        access_->setObjectName(QStringLiteral("kovra.access.exec"));
        person_ = new PersonOnlyButton(QStringLiteral("Allow"), true);
        QObject::connect(person_, &QPushButton::clicked, [this] { ++allows_; });
        for (QWidget* w : std::initializer_list<QWidget*> { new QLabel(QStringLiteral("Settings")), save_,
                 off_, name_, secret_, wrap_, access_, person_ })
            layout->addWidget(w);
        window_->setCentralWidget(body);
        QMenu* file = window_->menuBar()->addMenu(QStringLiteral("&File"));
        QAction* exportAction = file->addAction(QStringLiteral("Export\u2026"));
        QObject::connect(exportAction, &QAction::triggered, [this] { ++exports_; });
        file->addSeparator();
        file->addAction(QStringLiteral("Close"))->setEnabled(false);
        window_->show();
        ASSERT_TRUE(test::pumpUntil([&] { return window_->isVisible(); }));

        AgentElements::Services s;
        s.elements = std::make_shared<OwnElements>(kPid, std::make_shared<platform::SimWindowElements>());
        s.ownPid = kPid;
        s.target = [](const json& args) -> std::optional<std::pair<int32_t, std::string>> {
            if (args.value("pid", 0) == kPid)
                return std::make_pair(kPid, std::string("kovra-desktop"));
            return std::nullopt;
        };
        s.frontmostBundle = [] { return std::string("kovra-desktop"); };
        s.onMain = [](std::chrono::milliseconds limit, std::function<void()> work) {
            return platform::MainHop::run(limit, std::move(work)).ran();
        };
        s.settleBudget = 2;
        elements_ = std::make_unique<AgentElements>(std::move(s));
    }
    void TearDown() override
    {
        window_.reset();
        test::drainEvents();
    }
    // A verb on a thread of its own, as the listener's workers run them, with the loop running here.
    AgentResponse run(std::function<AgentResponse()> verb)
    {
        auto reply = std::async(std::launch::async, std::move(verb));
        EXPECT_TRUE(test::pumpUntil([&] { return reply.wait_for(0ms) == std::future_status::ready; }, 20s));
        return reply.get();
    }
    AgentResponse find(json args)
    {
        args["pid"] = kPid;
        return run([this, args] { return elements_->axFind(args); });
    }
    AgentResponse act(json args, std::optional<std::string> set, std::string action = "AXPress")
    {
        args["pid"] = kPid;
        return run([this, args, set, action] { return elements_->axAct(args, set, action); });
    }
    static std::vector<std::string> named(const AgentResponse& r)
    {
        std::vector<std::string> out;
        for (const auto& e : r.json.value("elements", json::array()))
            out.push_back(e.value("role", "") + ":" + e.value("title", ""));
        return out;
    }

    static inline const int32_t kPid = int32_t(::getpid());
    std::unique_ptr<QMainWindow> window_;
    QPushButton* save_ = nullptr;
    QPushButton* off_ = nullptr;
    QLineEdit* name_ = nullptr;
    QLineEdit* secret_ = nullptr;
    QCheckBox* wrap_ = nullptr;
    QCheckBox* access_ = nullptr;
    PersonOnlyButton* person_ = nullptr;
    int saves_ = 0;
    int exports_ = 0;
    int allows_ = 0;
    std::unique_ptr<AgentElements> elements_;
};

TEST_F(OwnElementsTest, FindReadsTheWindowsControlsAndItsMenuBar)
{
    const auto all = find({ { "interactive", true } });
    ASSERT_EQ(all.status, 200) << all.json.dump();
    const auto names = named(all);
    for (const std::string want : { "AXButton:Save", "AXButton:Unavailable", "AXTextField:Name",
             "AXTextField:Password", "AXCheckBox:Wrap lines", "AXButton:Allow", "AXMenuBarItem:File",
             "AXMenuItem:Export\u2026", "AXMenuItem:Close" })
        EXPECT_NE(std::find(names.begin(), names.end(), want), names.end())
            << want << " in " << all.json.dump();
    EXPECT_LT(std::find(names.begin(), names.end(), "AXButton:Save"),
        std::find(names.begin(), names.end(), "AXMenuBarItem:File"))
        << "windows first, menus last";

    const auto save = find({ { "label", "Save" }, { "role", "AXButton" } });
    ASSERT_EQ(save.json.value("count", 0), 1) << save.json.dump();
    EXPECT_EQ(save.json["elements"][0].value("identifier", ""), "kovra.test.save") << save.json.dump();

    // A text field's value is read; a password's never is.
    const auto fields = find({ { "role", "AXTextField" } });
    ASSERT_EQ(fields.json.value("count", 0), 2) << fields.json.dump();
    const std::string dump = fields.json.dump();
    EXPECT_NE(dump.find("draft"), std::string::npos) << dump;
    EXPECT_EQ(dump.find("hunter2"), std::string::npos) << dump;
}

TEST_F(OwnElementsTest, PressSetAndActionReachTheWidgets)
{
    const auto pressed = act({ { "label", "Save" }, { "role", "AXButton" } }, std::nullopt);
    EXPECT_EQ(pressed.status, 200) << pressed.json.dump();
    EXPECT_EQ(saves_, 1) << "the button's handler ran";
    EXPECT_EQ(act({ { "label", "Unavailable" } }, std::nullopt).status, 500) << "a disabled button";

    const auto set = act({ { "label", "Name" }, { "role", "AXTextField" } }, std::string("Grüße"));
    EXPECT_EQ(set.status, 200) << set.json.dump();
    EXPECT_EQ(name_->text(), QStringLiteral("Grüße"));

    const auto toggled = act({ { "label", "Wrap lines" } }, std::nullopt, "AXPress");
    EXPECT_EQ(toggled.status, 200) << toggled.json.dump();
    EXPECT_TRUE(wrap_->isChecked());
    const auto unsupported = act({ { "label", "Wrap lines" } }, std::nullopt, "AXShowMenu");
    EXPECT_EQ(unsupported.status, 422) << unsupported.json.dump();
    EXPECT_TRUE(wrap_->isChecked());

    // A path from ax/find acts on the element it names.
    const auto found = find({ { "label", "Save" }, { "role", "AXButton" } });
    const std::string path = found.json["elements"][0].value("path", "");
    ASSERT_FALSE(path.empty());
    EXPECT_EQ(act({ { "path", path } }, std::nullopt).status, 200);
    EXPECT_EQ(saves_, 2);
}

TEST_F(OwnElementsTest, TheMenuVerbTriggersACommandByItsTitles)
{
    const auto done = run([this] {
        return elements_->menu({ { "pid", kPid }, { "menu", { "File", "Export..." } } });
    });
    EXPECT_EQ(done.status, 200) << done.json.dump();
    EXPECT_EQ(exports_, 1);
    const auto disabled = run([this] {
        return elements_->menu({ { "pid", kPid }, { "menu", { "File", "Close" } } });
    });
    EXPECT_EQ(disabled.status, 409) << disabled.json.dump();
    const auto missing = run([this] {
        return elements_->menu({ { "pid", kPid }, { "menu", { "File", "Print" } } });
    });
    EXPECT_EQ(missing.status, 404);
    EXPECT_NE(missing.json.value("reason", "").find("Export\u2026"), std::string::npos)
        << missing.json.dump();
}

TEST_F(OwnElementsTest, ThePersonOnlyButtonAndTheAccessSwitchesRefuseAgents)
{
    const auto allow = act({ { "label", "Allow" }, { "role", "AXButton" } }, std::nullopt);
    EXPECT_NE(allow.status, 200) << allow.json.dump();
    EXPECT_EQ(allows_, 0);
    const auto flip = act({ { "label", "Remote commands" } }, std::nullopt);
    EXPECT_EQ(flip.status, 403) << flip.json.dump();
    EXPECT_EQ(flip.json.value("reason", ""), AgentElements::accessSwitchText());
    EXPECT_FALSE(access_->isChecked());
}

TEST_F(OwnElementsTest, TheScreenControlPanelsAreInNoAnswer)
{
    // A consent panel of this app, on the list no agent answer names.
    ConsentView* view = new ConsentView(QStringLiteral("A test agent"), QStringLiteral("needs to click"), 5);
    std::unique_ptr<QWidget> panel(floatingPanel(QSize(440, 206), 14, false));
    view->setParent(panel.get());
    view->allow->setText(QStringLiteral("Grant for 5 min"));
    platform::HiddenWindows::set({ uint32_t(panel->winId()) });
    panel->show();
    ASSERT_TRUE(test::pumpUntil([&] { return panel->isVisible(); }));
    const auto listed = find({ { "label", "Grant for 5 min" } });
    platform::HiddenWindows::set({});
    EXPECT_TRUE(listed.json.value("elements", json::array()).empty()) << listed.json.dump();
    // The same panel off the list is found: the search did reach it.
    const auto shown = find({ { "label", "Grant for 5 min" } });
    EXPECT_FALSE(shown.json.value("elements", json::array()).empty()) << shown.json.dump();
}

} // namespace
} // namespace kovra
