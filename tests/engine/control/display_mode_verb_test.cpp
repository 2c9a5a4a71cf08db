// "dmode" on a leg over a scripted machine: every refusal of the verb with what it sends, a set
// that re-arms the capture once the new size is reported (or after eight looks), and the change
// undone by its owner's or the last viewer's departure, never by a leg move.
#include "engine/control/display_mode_verb.h"
#include "engine/displays/viewer_display.h"
#include "support/async_wait.h"

#include <QTemporaryDir>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <algorithm>

namespace kovra {
namespace {

using SMode = platform::ScreenMode;

struct VerbRig {
    QTemporaryDir dir;
    std::shared_ptr<platform::SimDisplayConfiguration> config
        = std::make_shared<platform::SimDisplayConfiguration>();
    std::unique_ptr<DisplayModeController> controller;
    std::vector<std::string> lines;
    std::vector<nlohmann::json> outbox;
    bool physical = false;
    bool curtain = false;
    int looksUntilReported = 0; // the capture reports the new size from this look on (-1: never)
    int looks = 0;
    int restarts = 0;
    int displaysSent = 0;
    double slept = 0;
    std::vector<std::string> everyone;
    std::shared_ptr<DisplayModeVerb> verb;

    VerbRig()
    {
        config->setScreens({ { 1,
            { SMode { 11, 1440, 900, 1440, 900, 60, true }, SMode { 12, 1680, 1050, 1680, 1050, 60, true } },
            11, 0, 0, 0, false, 0, true } });
        controller = std::make_unique<DisplayModeController>(
            std::make_shared<ConfigurationDisplayModeBackend>(config),
            std::make_shared<FileDisplayModeSnapshotStore>(
                std::filesystem::path(dir.path().toStdString()) / "m.json"),
            [this](const std::string& line) { lines.push_back(line); });
        DisplayModeVerb::Hooks h;
        h.link.legName = "lan";
        h.link.log = [this](const std::string& line) { lines.push_back(line); };
        h.link.enqueueControl = [this](const nlohmann::json& m) { outbox.push_back(m); };
        h.controller = controller.get();
        h.capturedDisplayID = [] { return 1u; };
        h.physicalUserActive = [this](double) { return physical; };
        h.curtainUp = [this] { return curtain; };
        h.listDisplays = [this]() -> QCoro::Task<std::optional<std::vector<platform::DisplayInfo>>> {
            ++looks;
            const auto mode = config->currentMode(1);
            platform::DisplayInfo info;
            info.displayId = 1;
            const bool reported = looksUntilReported >= 0 && looks >= looksUntilReported;
            info.width = reported && mode ? mode->width : 1000; // a stale size otherwise
            info.height = reported && mode ? mode->height : 700;
            std::vector<platform::DisplayInfo> list { info };
            co_return list;
        };
        h.restartCapture = [this]() -> QCoro::Task<void> {
            ++restarts;
            co_return;
        };
        h.sendDisplays = [this](std::string) -> QCoro::Task<void> {
            ++displaysSent;
            co_return;
        };
        h.everyViewer = [this] { return everyone; };
        h.sleep = [this](double seconds) -> QCoro::Task<void> {
            slept += seconds;
            co_return;
        };
        verb = DisplayModeVerb::create(std::move(h));
    }
    void run(const std::string& op, std::optional<uint32_t> id, const std::string& asker = "lan-viewer-1")
    {
        verb->run(op, id, asker);
        test::await(verb->idle());
    }
    std::vector<std::string> types() const
    {
        std::vector<std::string> out;
        for (const auto& m : outbox)
            out.push_back(m.value("t", ""));
        return out;
    }
};

TEST(DisplayModeVerb, EachRefusalSaysWhyAndChangesNothing)
{
    struct Case {
        const char* what;
        std::string op;
        std::optional<uint32_t> id;
        bool physical, curtain;
        const char* reason;
        const char* line;
    };
    const Case cases[] = {
        { "no rung chosen, even with somebody at the machine", "set", std::nullopt, true, false, "noMode",
            "dmode: set ignored — no `id` (the rung id from the last dmodes reply)" },
        { "somebody at the machine", "set", 12, true, true, "viewerActive",
            "dmode: set DECLINED — physical user active at this computer within 120s (ask again once it is "
            "unattended)" },
        { "curtained", "set", 12, false, true, "curtain",
            "dmode: set DECLINED — the curtain is up and does not re-fit to a new mode" },
        { "a capital letter", "Set", 12, false, false, "unknownOp", "dmode: ignored — unknown op 'Set'" },
        { "no op", "", 12, false, false, "unknownOp", "dmode: ignored — unknown op ''" },
    };
    for (const auto& c : cases) {
        VerbRig rig;
        rig.physical = c.physical;
        rig.curtain = c.curtain;
        rig.run(c.op, c.id);
        ASSERT_EQ(rig.outbox.size(), 1u) << c.what << ": only the refusal, no listing";
        EXPECT_EQ(rig.outbox[0].value("reason", ""), c.reason) << c.what;
        EXPECT_EQ(rig.outbox[0].value("message", ""), DisplayModeVerb::message(c.reason)) << c.what;
        EXPECT_EQ(rig.outbox[0].value("to", ""), "lan-viewer-1") << c.what;
        EXPECT_EQ(rig.lines.back(), std::string("[lan] ") + c.line) << c.what;
        EXPECT_EQ(rig.config->currentMode(1)->id, 11u) << c.what;
    }

    // The controller's refusals come with the listing; an empty asker gets no "to".
    VerbRig rig;
    rig.config->setScreens(
        { { 1, { SMode { 11, 1440, 900, 1440, 900, 60, true } }, 11, 0, 0, 0, false, 0, true },
            { 2, { SMode { 11, 1440, 900, 1440, 900, 60, true } }, 11, 0, 0, 1, false, 0, true } });
    rig.run("set", 12, "");
    EXPECT_EQ(rig.types(), (std::vector<std::string> { "refused", "dmodes" }));
    EXPECT_EQ(rig.outbox[0]["reason"], "mirrored");
    EXPECT_FALSE(rig.outbox[0].contains("to"));
    EXPECT_EQ(
        rig.lines.back(), "[lan] dmode: REFUSED (mirrored) — display 1 is part of a hardware mirror set");
    EXPECT_EQ(rig.outbox[1]["mirrored"], true);
    EXPECT_EQ(rig.outbox[1]["steps"].size(), 1u);
}

TEST(DisplayModeVerb, TheViewersOwnScreenKeepsItsSize)
{
    VerbRig rig;
    ViewerDisplay::Provider p;
    p.create = [](uint32_t, uint32_t, uint32_t, bool, const std::string&) { return 1u; };
    p.note = [] { return std::string(); };
    ViewerDisplay::setProvider(p);
    ASSERT_EQ(ViewerDisplay::adopt(*ViewerDisplay::plan(1920, 1080, 1.0, {}, {}, {})), 1u);
    rig.run("set", 12);
    EXPECT_EQ(rig.outbox.at(0)["reason"], "virtualDisplay");
    EXPECT_EQ(rig.lines.back(),
        "[lan] dmode: set DECLINED — display 1 is the screen made for a viewer, not one of the computer's own");
    ViewerDisplay::release();
    ViewerDisplay::setProvider(std::nullopt);
}

TEST(DisplayModeVerb, ASetReArmsTheCaptureOnceTheNewSizeIsReported)
{
    VerbRig rig;
    rig.run("list", std::nullopt);
    EXPECT_EQ(rig.types(), (std::vector<std::string> { "dmodes" }));
    EXPECT_TRUE(rig.lines.empty()) << "a listing logs nothing";

    rig.looksUntilReported = 3;
    rig.run("set", 12);
    EXPECT_EQ(rig.config->currentMode(1)->id, 12u);
    EXPECT_EQ(rig.looks, 3);
    EXPECT_DOUBLE_EQ(rig.slept, 0.6);
    EXPECT_EQ(rig.restarts, 1);
    EXPECT_EQ(rig.displaysSent, 1);
    EXPECT_EQ(
        rig.lines.back(), "[lan] dmode: the capture reports 1680x1050; restarting capture on display 1");
    EXPECT_EQ(rig.outbox.back()["changed"], true);

    rig.looks = 0;
    rig.slept = 0;
    rig.looksUntilReported = -1;
    rig.run("restore", std::nullopt);
    EXPECT_EQ(rig.config->currentMode(1)->id, 11u);
    EXPECT_EQ(rig.looks, 8);
    EXPECT_NEAR(rig.slept, 2.4, 1e-9);
    EXPECT_EQ(rig.restarts, 2);
    EXPECT_EQ(rig.lines.back(),
        "[lan] dmode: the capture still reports another size after 2.4s; restarting capture anyway (new size "
        "NOT "
        "confirmed)");
}

TEST(DisplayModeVerb, DeparturesUndoOnlyTheirOwnChange)
{
    VerbRig rig;
    rig.run("set", 12, "lan-viewer-1");
    ASSERT_EQ(rig.config->currentMode(1)->id, 12u);
    rig.everyone = { "lan-viewer-1", "lan-viewer-2" };
    test::await(rig.verb->afterDeparture(std::string("lan-viewer-1"), false));
    EXPECT_EQ(rig.config->currentMode(1)->id, 12u) << "it only moved to another leg";
    test::await(rig.verb->afterDeparture(std::string("lan-viewer-2"), false));
    EXPECT_EQ(rig.config->currentMode(1)->id, 12u) << "another viewer left";
    rig.everyone = { "lan-viewer-2" };
    const int restarts = rig.restarts;
    test::await(rig.verb->afterDeparture(std::string("lan-viewer-1"), false));
    EXPECT_EQ(rig.config->currentMode(1)->id, 11u);
    EXPECT_NE(std::find(rig.lines.begin(), rig.lines.end(),
                  "display: mode 1680x1050 -> 1440x900 restored (lan-viewer-1, who asked for it, left)"),
        rig.lines.end());
    EXPECT_EQ(rig.restarts, restarts + 1) << "somebody still watches: capture re-armed";

    rig.run("set", 12, "lan-viewer-2");
    const int before = rig.restarts;
    test::await(rig.verb->afterDeparture(std::string("lan-viewer-3"), true));
    EXPECT_EQ(rig.config->currentMode(1)->id, 11u) << "the last viewer left, whoever asked";
    EXPECT_EQ(rig.restarts, before) << "nobody watches: capture not restarted";
    EXPECT_EQ(rig.types().back(), "dmodes");
    EXPECT_NE(rig.types()[rig.types().size() - 2], "refused") << "a departure never sends a refusal";
}

} // namespace
} // namespace kovra
