// The element verbs on other programs for real: a private session bus starts the accessibility
// bus, a Qt window of ordinary controls (kovra-test-controls) exposes itself there, and the
// agent's verbs find its button and press it (its own handler writes a file), set its text field
// and its slider and choose its menu command; the same of a GTK window. The click verb's press
// tier presses the button under a point, and so does a teleported window's press tier. A VTE
// terminal's screen is read as the session watch reads it; the desktop's accessibility switch is
// turned on for an Electron program and put back (also after a crash); a program without a tree
// and a desktop without a bus are refused with the reason.
#include "engine/agent/agent_elements.h"
#include "engine/agent/agent_input.h"
#include "engine/agent/agent_session_watch.h"
#include "engine/agent/control_lease.h"
#include "engine/coherence/window_input_router.h"
#include "platform/event_poster.h"
#include "platform/linux/atspi_window_elements.h"
#include "platform/sim/sim_event_poster.h"
#include "platform/window_elements.h"
#include "platform/window_server.h"
#include "support/xvfb_test_main.h"
#include "xvfb/support/accessible_desktop.h"

#include <QCoreApplication>
#include <QDBusConnection>
#include <QDBusMessage>
#include <QDBusVariant>
#include <QDir>
#include <QFile>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <gtest/gtest.h>

#include <chrono>
#include <thread>

namespace kovra {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

bool pumpUntil(const std::function<bool()>& done, std::chrono::milliseconds limit = 15s)
{
    return test::pumpDesktopUntil(done, limit);
}

class OtherProgramsElements : public ::testing::Test {
protected:
    void SetUp() override
    {
        if (!test::onXvfbDisplay())
            GTEST_SKIP() << "no Xvfb";
        if (!desktop_.start())
            GTEST_SKIP() << "no dbus-daemon or AT-SPI bus launcher";
        qunsetenv("AT_SPI_BUS_ADDRESS");
        server_ = platform::makeWindowServer(platform::WindowServerBackend::x11);
        others_ = platform::openDesktopWindowElements(
            desktop_.address, [this](double x, double y) { return server_->processAt(x, y); },
            desktop_.home.filePath(QStringLiteral("accessibility-switch.json")).toStdString());
        AgentElements::Services s;
        s.elements = others_;
        s.ownPid = int32_t(::getpid());
        s.target = [this](const json& args) -> std::optional<std::pair<int32_t, std::string>> {
            if (args.contains("pid") && args["pid"].is_number_integer())
                return std::pair { args["pid"].get<int32_t>(), std::string("kovra-test-controls") };
            return std::nullopt;
        };
        s.onMain = [](std::chrono::milliseconds, std::function<void()> work) {
            work();
            return true;
        };
        s.windows = [this] { return server_->windows(); };
        s.settleBudget = 2;
        elements_ = std::make_unique<AgentElements>(std::move(s));
    }

    /// Starts the controls window (Qt's, or another program's) and waits until its tree shows on
    /// the bus; its process id.
    int32_t startControls(bool accessible = true, const std::string& program = KOVRA_TEST_CONTROLS,
        std::vector<std::string> arguments = {})
    {
        arguments.push_back(desktop_.home.path().toStdString());
        const auto pid = int32_t(desktop_.launch(program, arguments, accessible).pid());
        if (accessible) // its window's controls, once the program has laid them out
            EXPECT_TRUE(pumpUntil([&] {
                return elements_->axFind({ { "pid", pid }, { "label", "Write File" } }).json.value("count", 0)
                    == 1;
            })) << "the controls never showed up on the accessibility bus: "
                << elements_->axFind({ { "pid", pid } }).json.dump();
        else
            std::this_thread::sleep_for(1500ms); // time enough to have shown up, had it a tree
        return pid;
    }

    QByteArray noted(const char* name)
    {
        QFile file(desktop_.home.filePath(QString::fromLatin1(name)));
        return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
    }

    std::optional<bool> desktopSwitch()
    {
        auto bus = QDBusConnection::connectToBus(
            QString::fromStdString(desktop_.address), QStringLiteral("switch-check"));
        auto get
            = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Get"));
        get.setArguments({ QStringLiteral("org.a11y.Status"), QStringLiteral("IsEnabled") });
        const auto reply = bus.call(get, QDBus::Block, 3000);
        if (reply.type() != QDBusMessage::ReplyMessage || reply.arguments().isEmpty())
            return std::nullopt;
        return reply.arguments().first().value<QDBusVariant>().variant().toBool();
    }

    void setDesktopSwitch(bool on)
    {
        auto bus = QDBusConnection::connectToBus(
            QString::fromStdString(desktop_.address), QStringLiteral("switch-check"));
        auto set
            = QDBusMessage::createMethodCall(QStringLiteral("org.a11y.Bus"), QStringLiteral("/org/a11y/bus"),
                QStringLiteral("org.freedesktop.DBus.Properties"), QStringLiteral("Set"));
        set.setArguments({ QStringLiteral("org.a11y.Status"), QStringLiteral("IsEnabled"),
            QVariant::fromValue(QDBusVariant(on)) });
        ASSERT_EQ(bus.call(set, QDBus::Block, 3000).type(), QDBusMessage::ReplyMessage);
    }

    test::AccessibleDesktop desktop_;
    std::shared_ptr<platform::WindowServer> server_;
    std::shared_ptr<platform::WindowElements> others_;
    std::unique_ptr<AgentElements> elements_;
};

TEST_F(OtherProgramsElements, FindPressSetAndChooseAMenuCommandInAnotherProgram)
{
    const int32_t pid = startControls();
    ASSERT_TRUE(others_->trusted(pid));
    EXPECT_EQ(others_->refusal(pid), "");

    // ax/find: the button by its role and label, with a frame on the screen.
    auto found = elements_->axFind({ { "pid", pid }, { "role", "AXButton" }, { "label", "write file" } });
    ASSERT_EQ(found.status, 200) << found.json.dump();
    ASSERT_EQ(found.json["count"], 1) << found.json.dump();
    const auto button = found.json["elements"][0];
    EXPECT_EQ(button["title"], "Write File");
    EXPECT_EQ(button["enabled"], true);
    EXPECT_GT(button["frame"]["w"].get<int>(), 0);
    // Beside the element names, the bus's own: its role name and the program's action names.
    EXPECT_EQ(button.value("atspiRole", ""), "push button") << button.dump();
    EXPECT_FALSE(button.value("atspiActions", nlohmann::json::array()).empty()) << button.dump();
    // Windows first, the menu bar beside them as the application's child.
    auto menus = elements_->axFind({ { "pid", pid }, { "scope", "menubar" }, { "interactive", true } });
    ASSERT_EQ(menus.status, 200) << menus.json.dump();
    std::vector<std::string> menuRoles;
    for (const auto& e : menus.json["elements"])
        menuRoles.push_back(e["role"].get<std::string>() + " " + e["title"].get<std::string>());
    EXPECT_EQ(menuRoles, (std::vector<std::string> { "AXMenuBarItem File", "AXMenuItem Export\u2026" }));

    // ax/press by label: the program's own handler runs.
    auto pressed = elements_->axAct({ { "pid", pid }, { "label", "Write File" } }, std::nullopt, "AXPress");
    ASSERT_EQ(pressed.status, 200) << pressed.json.dump();
    EXPECT_EQ(pressed.json["matchedBy"], "exact");
    EXPECT_TRUE(pumpUntil([&] { return noted("pressed") == "1"; }, 5s)) << noted("pressed").toStdString();
    // ax/press by the path ax/find gave.
    auto byPath = elements_->axAct({ { "pid", pid }, { "path", button["path"] } }, std::nullopt, "AXPress");
    ASSERT_EQ(byPath.status, 200) << byPath.json.dump();
    EXPECT_TRUE(pumpUntil([&] { return noted("pressed") == "2"; }, 5s));

    // ax/set: the text field's text (EditableText) and the slider's value (Value).
    auto named = elements_->axAct({ { "pid", pid }, { "role", "AXTextField" }, { "label", "Name" } },
        std::string("Ada Lovelace"), "AXPress");
    ASSERT_EQ(named.status, 200) << named.json.dump();
    EXPECT_TRUE(pumpUntil([&] { return noted("name") == "Ada Lovelace"; }, 5s))
        << noted("name").toStdString();
    auto field = elements_->axFind({ { "pid", pid }, { "role", "AXTextField" } });
    ASSERT_EQ(field.json["count"], 1);
    EXPECT_EQ(field.json["elements"][0]["value"], "Ada Lovelace");
    auto volume = elements_->axAct(
        { { "pid", pid }, { "role", "AXSlider" }, { "label", "Volume" } }, std::string("40"), "AXPress");
    ASSERT_EQ(volume.status, 200) << volume.json.dump();
    EXPECT_TRUE(pumpUntil([&] { return noted("volume") == "40"; }, 5s)) << noted("volume").toStdString();
    // The reply shows the value read back after the set: the one sent, or the one the toolkit
    // kept (a slider of 0 to 100 holds 100 of 1e9), and says so.
    EXPECT_EQ(volume.json["element"]["value"], "40") << volume.json.dump();
    EXPECT_FALSE(volume.json.contains("adjusted")) << volume.json.dump();
    auto beyond = elements_->axAct({ { "pid", pid }, { "role", "AXSlider" } }, std::string("1e9"), "AXPress");
    ASSERT_EQ(beyond.status, 200) << beyond.json.dump();
    EXPECT_EQ(beyond.json["element"]["value"], "100") << beyond.json.dump();
    EXPECT_EQ(beyond.json.value("adjusted", false), true) << beyond.json.dump();
    EXPECT_EQ(beyond.json.value("note", ""),
        "the program holds 100, not 1e9: it keeps the value within its own range and steps");

    // Refusals in words a person can act on, the toolkit's code beside them.
    struct Refusal {
        const char* what;
        nlohmann::json args;
        std::optional<std::string> set;
        const char* action;
        std::string reason;
    };
    const Refusal refusals[] = {
        { "a non-number on a slider", { { "pid", pid }, { "role", "AXSlider" } }, "loud", "AXPress",
            "AXSlider \"Volume\" takes a number, and \"loud\" is not one, so nothing was set (write it as 40 "
            "or 0.5)" },
        { "a set on a label", { { "pid", pid }, { "role", "AXStaticText" }, { "label", "Pressed 2" } }, "x",
            "AXPress",
            "AXStaticText \"Pressed 2 time(s)\" holds no value that can be set: it is neither an editable "
            "text nor a control with a number (a slider, a spin box), so nothing was set" },
        { "an action the element has not", { { "pid", pid }, { "label", "Write File" } }, std::nullopt,
            "AXRaise",
            "AXButton \"Write File\" has no AXRaise action, so nothing was done (a text field or a slider "
            "takes ax/set; ax/action names the other actions)" },
    };
    for (const auto& r : refusals) {
        auto answer = elements_->axAct(r.args, r.set, r.action);
        EXPECT_EQ(answer.status, 422) << r.what << ": " << answer.json.dump();
        EXPECT_EQ(answer.json.value("reason", ""), r.reason) << r.what;
        EXPECT_TRUE(answer.json.contains("axError")) << r.what;
    }

    // menu: the command by its titles (the ellipsis written as three full stops).
    auto exported = elements_->menu({ { "pid", pid }, { "menu", { "File", "export..." } } });
    ASSERT_EQ(exported.status, 200) << exported.json.dump();
    EXPECT_TRUE(pumpUntil([&] { return noted("exported") == "1"; }, 5s));
    auto wrong = elements_->menu({ { "pid", pid }, { "menu", { "File", "Print" } } });
    EXPECT_EQ(wrong.status, 404);
    EXPECT_EQ(wrong.json["reason"], "no menu \"Print\" at level 2; there: Export\u2026");
}

TEST_F(OtherProgramsElements, AGtkProgramIsDrivenTheSameWay)
{
    if (!QFile::exists(QStringLiteral("/usr/lib/x86_64-linux-gnu/girepository-1.0/Gtk-3.0.typelib")))
        GTEST_SKIP() << "no GTK 3 for Python (gir1.2-gtk-3.0)";
    const int32_t pid = startControls(true, "/usr/bin/python3", { KOVRA_TEST_GTK_CONTROLS });

    auto pressed = elements_->axAct(
        { { "pid", pid }, { "role", "AXButton" }, { "label", "Write File" } }, std::nullopt, "AXPress");
    ASSERT_EQ(pressed.status, 200) << pressed.json.dump();
    EXPECT_TRUE(pumpUntil([&] { return noted("pressed") == "1"; }, 5s));
    // The bus's names as GTK gives them.
    EXPECT_EQ(pressed.json["element"].value("atspiRole", ""), "push button") << pressed.json.dump();
    EXPECT_EQ(pressed.json["element"].value("atspiActions", nlohmann::json::array()), nlohmann::json::array({ "Click" }))
        << pressed.json.dump();
    auto named = elements_->axAct({ { "pid", pid }, { "role", "AXTextField" }, { "label", "Name" } },
        std::string("Grace Hopper"), "AXPress");
    ASSERT_EQ(named.status, 200) << named.json.dump();
    EXPECT_TRUE(pumpUntil([&] { return noted("name") == "Grace Hopper"; }, 5s))
        << noted("name").toStdString();
    // GTK's slider keeps a value beyond its range at its end: the reply reads it back and says so.
    auto beyond = elements_->axAct(
        { { "pid", pid }, { "role", "AXSlider" }, { "label", "Volume" } }, std::string("1e9"), "AXPress");
    ASSERT_EQ(beyond.status, 200) << beyond.json.dump();
    EXPECT_TRUE(pumpUntil([&] { return noted("volume") == "100"; }, 5s)) << noted("volume").toStdString();
    EXPECT_EQ(beyond.json["element"]["value"], "100") << beyond.json.dump();
    EXPECT_EQ(beyond.json.value("adjusted", false), true) << beyond.json.dump();
    EXPECT_EQ(beyond.json.value("valueSent", ""), "1e9") << beyond.json.dump();
    // GTK's menu bar items are menus holding their items directly.
    auto menus = elements_->axFind({ { "pid", pid }, { "scope", "menubar" }, { "interactive", true } });
    ASSERT_EQ(menus.status, 200) << menus.json.dump();
    ASSERT_GE(menus.json["count"].get<int>(), 1) << menus.json.dump();
    EXPECT_EQ(menus.json["elements"][0]["role"], "AXMenuBarItem");
    EXPECT_EQ(menus.json["elements"][0]["title"], "File");
    auto exported = elements_->menu({ { "pid", pid }, { "menu", { "File", "Export…" } } });
    ASSERT_EQ(exported.status, 200) << exported.json.dump();
    EXPECT_TRUE(pumpUntil([&] { return noted("exported") == "1"; }, 5s));
}

TEST_F(OtherProgramsElements, TheClickVerbPressesTheControlUnderAPoint)
{
    const int32_t pid = startControls();
    auto found = elements_->axFind({ { "pid", pid }, { "role", "AXButton" } });
    ASSERT_EQ(found.json["count"], 1) << found.json.dump();
    const auto frame = found.json["elements"][0]["frame"];
    const int x = frame["x"].get<int>() + frame["w"].get<int>() / 2;
    const int y = frame["y"].get<int>() + frame["h"].get<int>() / 2;
    const auto hit = others_->elementAt(x, y);
    ASSERT_TRUE(hit);
    EXPECT_EQ(hit->first, pid);
    EXPECT_EQ(hit->second.role, "AXButton");

    // The teleport press tier's check: the hit element names the window at the point it was hit.
    platform::AtspiWindowElements::Options options;
    options.sessionBusAddress = desktop_.address;
    std::vector<std::string> asked;
    options.windowAt = [&asked](int32_t owner, double px, double py) -> std::optional<uint32_t> {
        asked.push_back(
            std::to_string(owner) + " " + std::to_string(int(px)) + "," + std::to_string(int(py)));
        return 77;
    };
    platform::AtspiWindowElements teleport(std::move(options));
    int error = 0;
    const auto inWindow = teleport.hitTest(pid, x, y, error);
    ASSERT_TRUE(inWindow) << error;
    EXPECT_EQ(inWindow->role, "AXButton");
    EXPECT_EQ(inWindow->window, std::optional<uint32_t>(77));
    EXPECT_EQ(asked,
        (std::vector<std::string> {
            std::to_string(pid) + " " + std::to_string(x) + "," + std::to_string(y) }));

    ControlLeaseStore leases;
    AgentInput::Services s;
    s.elements = elements_.get();
    s.poster = platform::EventPoster::openX11();
    s.server = server_;
    s.idleSeconds = [] { return std::optional<double>(400); };
    s.screenLocked = [] { return false; };
    s.switches = [] { return json::object(); };
    s.leases = &leases;
    s.canPost = s.poster != nullptr;
    AgentInput input(std::move(s));
    auto clicked = input.pointClick({ { "x", x }, { "y", y }, { "via", "ax" } });
    ASSERT_EQ(clicked.status, 200) << clicked.json.dump();
    EXPECT_EQ(clicked.json["via"], "ax");
    EXPECT_EQ(clicked.json["cursorMoved"], false);
    EXPECT_EQ(clicked.json["element"]["role"], "AXButton");
    EXPECT_TRUE(pumpUntil([&] { return noted("pressed") == "1"; }, 5s));
}

TEST_F(OtherProgramsElements, ATeleportedWindowsButtonIsPressedThroughTheBus)
{
    const int32_t pid = startControls();
    auto windows = elements_->axFind({ { "pid", pid }, { "role", "AXWindow" } });
    auto buttons = elements_->axFind({ { "pid", pid }, { "role", "AXButton" } });
    ASSERT_EQ(windows.json["count"], 1) << windows.json.dump();
    ASSERT_EQ(buttons.json["count"], 1) << buttons.json.dump();
    const auto w = windows.json["elements"][0]["frame"];
    const auto b = buttons.json["elements"][0]["frame"];
    const platform::CaptureRect frame { w["x"].get<double>(), w["y"].get<double>(), w["w"].get<double>(),
        w["h"].get<double>() };

    // The window as the teleport knows it (its id 1); the poster records what would be posted.
    auto server = std::make_shared<platform::SimWindowServer>();
    platform::ServerWindow teleported;
    teleported.windowId = 1;
    teleported.processId = pid;
    teleported.title = "Controls";
    teleported.frame = frame;
    teleported.mapped = true;
    server->place(teleported);
    auto poster = std::make_shared<platform::SimEventPoster>();
    platform::AtspiWindowElements::Options options;
    options.sessionBusAddress = desktop_.address;
    options.windowAt = [](int32_t, double, double) { return std::optional<uint32_t>(1); };
    coherence::WindowInputRouter router(poster, server);
    router.setElements(std::make_shared<platform::AtspiWindowElements>(std::move(options)));
    coherence::WindowInputRouter::Providers providers;
    providers.frame = [frame](uint32_t) {
        return std::optional(coherence::WireRect { frame.x, frame.y, frame.width, frame.height });
    };
    providers.pid = [pid](uint32_t) { return std::optional<int32_t>(pid); };
    router.setProviders(providers);
    const auto at = [&](coherence::InputKind kind) {
        coherence::WindowInput in;
        in.kind = kind;
        in.windowID = 1;
        in.x = (b["x"].get<double>() + b["w"].get<double>() / 2 - frame.x) / frame.width;
        in.y = (b["y"].get<double>() + b["h"].get<double>() / 2 - frame.y) / frame.height;
        return in;
    };
    EXPECT_EQ(router.handleReporting(at(coherence::InputKind::down)).via,
        "ax AXPress AXButton, performed on release");
    const auto up = router.handleReporting(at(coherence::InputKind::up));
    EXPECT_TRUE(up.delivered);
    EXPECT_EQ(up.via, "ax AXPress AXButton");
    EXPECT_TRUE(poster->posted().empty()) << "no pointer event";
    EXPECT_TRUE(pumpUntil([&] { return noted("pressed") == "1"; }, 5s));
}

TEST_F(OtherProgramsElements, ATerminalsScreenIsReadAsTheSessionWatchReadsIt)
{
    const QString sakura = QStandardPaths::findExecutable(QStringLiteral("sakura"));
    if (sakura.isEmpty())
        GTEST_SKIP() << "no VTE terminal (sakura)";
    auto& terminal = desktop_.launch(sakura.toStdString(),
        { "-e",
            "sh -c 'printf \"Claude wants to run ls\\nDo you want to proceed? (y/n)\\n\"; exec sleep 60'" });
    const auto pid = int32_t(terminal.pid());
    std::optional<std::string> text;
    ASSERT_TRUE(pumpUntil([&] {
        text = others_->windowText(pid);
        return text && text->find("(y/n)") != std::string::npos;
    })) << text.value_or("(nothing)");

    // The watch's scan over that text: a session that asks for its person.
    std::vector<AgentStateEvent> events;
    AgentSessionWatch::Config config;
    config.terminals = { { "sakura", "Sakura" } };
    AgentSessionWatch::Services w;
    w.deliver = [&events](const AgentStateEvent& e, bool) { events.push_back(e); };
    w.log = [](const std::string&) {};
    w.frontmostBundle = [] { return std::optional<std::string>("sakura"); };
    w.runningApp = [pid](const std::string& bundle) {
        return bundle == "sakura" ? std::optional<std::int32_t>(pid) : std::nullopt;
    };
    w.windowTextTail = [this](std::int32_t p) { return others_->windowText(p); };
    w.now = [] { return 1000.0; };
    AgentSessionWatch watch(config, std::move(w));
    watch.scanTick();
    ASSERT_EQ(events.size(), 1u);
    EXPECT_EQ(events[0].state, AgentStateEvent::State::needsInput);
    EXPECT_EQ(events[0].app, "Claude Code");
    EXPECT_EQ(events[0].detail, "Do you want to proceed? (y/n)");
}

TEST_F(OtherProgramsElements, TheDesktopsSwitchIsTurnedOnForAnElectronProgramAndPutBack)
{
    const int32_t pid = startControls();
    ASSERT_EQ(desktopSwitch(), std::optional(false));
    const std::string stateFile
        = desktop_.home.filePath(QStringLiteral("accessibility-switch.json")).toStdString();

    // The desktop's accessibility switch is turned on once per launch of a program carrying the
    // Electron marker, its earlier value kept to put back.
    QTemporaryDir bundle;
    ASSERT_TRUE(QDir(bundle.path()).mkpath(QStringLiteral("resources/app.asar")));
    ElectronAX::Services e;
    e.launch = [&bundle](int32_t) {
        ElectronAX::Launch launch;
        launch.bundleID = "electron-app";
        launch.bundleURL = std::filesystem::path(bundle.path().toStdString());
        launch.launchedAt = 12.5;
        return std::optional(launch);
    };
    e.marker = "resources/app.asar";
    ElectronAX electron(std::move(e));
    EXPECT_TRUE(electron.ensure(*others_, pid));
    EXPECT_EQ(desktopSwitch(), std::optional(true));
    EXPECT_TRUE(QFile::exists(QString::fromStdString(stateFile))) << "the earlier value is kept";
    EXPECT_FALSE(electron.ensure(*others_, pid)) << "once per launch";

    auto* backend = dynamic_cast<platform::AtspiWindowElements*>(others_.get());
    ASSERT_NE(backend, nullptr);
    backend->restoreSwitch();
    EXPECT_EQ(desktopSwitch(), std::optional(false));
    EXPECT_FALSE(QFile::exists(QString::fromStdString(stateFile)));

    // A run that ended with the switch on: the next backend puts it back at once.
    ASSERT_EQ(
        others_->setApplicationFlag(pid, "AXManualAccessibility", true), platform::WindowElements::pressed);
    ASSERT_EQ(desktopSwitch(), std::optional(true));
    ASSERT_TRUE(QFile::exists(QString::fromStdString(stateFile)));
    auto next = platform::openDesktopWindowElements(desktop_.address, nullptr, stateFile);
    EXPECT_EQ(desktopSwitch(), std::optional(false));
    EXPECT_FALSE(QFile::exists(QString::fromStdString(stateFile)));

    // A switch the person had on stays on, and nothing is noted to put back.
    setDesktopSwitch(true);
    EXPECT_EQ(
        next->setApplicationFlag(pid, "AXManualAccessibility", true), platform::WindowElements::pressed);
    EXPECT_FALSE(QFile::exists(QString::fromStdString(stateFile)));
    dynamic_cast<platform::AtspiWindowElements&>(*next).restoreSwitch();
    EXPECT_EQ(desktopSwitch(), std::optional(true));
}

TEST_F(OtherProgramsElements, AProgramWithoutATreeAndADesktopWithoutABusAreRefusedWithTheReason)
{
    const int32_t pid = startControls(false);
    EXPECT_TRUE(others_->trusted(pid));
    auto found = elements_->axFind({ { "pid", pid } });
    EXPECT_EQ(found.status, 404);
    // The program by its full name, not the kernel's 15-byte cut of it ("kovra-test-cont").
    EXPECT_EQ(found.json["reason"].get<std::string>().rfind("kovra-test-controls exposes", 0), 0u)
        << found.json.dump();
    EXPECT_NE(found.json["reason"].get<std::string>().find("exposes no accessible tree"), std::string::npos);
    EXPECT_EQ(elements_->menu({ { "pid", pid }, { "menu", { "File", "Export..." } } }).status, 404);

    auto nowhere = platform::openDesktopWindowElements("unix:path=/nonexistent/kovra-no-bus", nullptr, {});
    EXPECT_FALSE(nowhere->trusted(pid));
    AgentElements::Services s;
    s.elements = nowhere;
    s.target = [pid](const json&) {
        return std::optional(std::pair { pid, std::string("kovra-test-controls") });
    };
    AgentElements refused(std::move(s));
    auto answer = refused.axAct({ { "label", "Write File" } }, std::nullopt, "AXPress");
    EXPECT_EQ(answer.status, 403);
    EXPECT_EQ(answer.json["reason"].get<std::string>().rfind(
                  "Kovra cannot reach other programs' controls on this computer (the accessibility bus "
                  "does not answer: ",
                  0),
        0u)
        << answer.json.dump();
    EXPECT_EQ(noted("pressed"), "");
}

} // namespace
} // namespace kovra
