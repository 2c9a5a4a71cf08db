// The extra-screen and own-screen verbs on a leg: what they queue on the display chain, what
// reaches the other leg holding a screen, and what an unnamed sender gets (nothing).
#include "engine/control/screen_shape_verbs.h"
#include "support/async_wait.h"

#include <gtest/gtest.h>

#include <map>

namespace kovra {
namespace {

using ScreenKind = ScreenShapeVerb::ScreenKind;

/// Two legs' screens, a display chain that holds bodies until the test runs them, and the
/// leg's log, refusals and noted viewer sizes.
struct ShapeRig {
    FitState shared;
    int lanKey = 0, relayKey = 0;
    std::map<const void*, ScreenShapeVerb::Held> held;
    std::map<const void*, std::string> owners;
    std::vector<std::function<QCoro::Task<void>()>> chain;
    std::vector<std::string> lines;
    std::vector<nlohmann::json> outbox;
    std::vector<std::string> released; // "<leg>: <reason>"
    std::vector<std::pair<std::string, int64_t>> sizes;
    std::optional<ScreenShapeVerb::ProviderFacts> provider = ScreenShapeVerb::ProviderFacts {};
    int viewers = 1;

    std::string legOf(const void* key) const { return key == &lanKey ? "lan" : "relay"; }

    std::shared_ptr<ScreenShapeVerb> verb(const void* key)
    {
        ScreenShapeVerb::Hooks h;
        h.link.legName = legOf(key);
        h.link.log = [this](const std::string& line) { lines.push_back(line); };
        h.link.enqueueControl = [this](const nlohmann::json& m) { outbox.push_back(m); };
        h.state = &shared;
        h.legKey = key;
        h.viewersAcrossLegs = [this] { return viewers; };
        h.physicalUserActive = [](double) { return false; };
        h.provider = [this] { return provider; };
        h.held = [this](const void* leg) -> std::optional<ScreenShapeVerb::Held> {
            const auto it = held.find(leg);
            return it == held.end() ? std::nullopt : std::optional(it->second);
        };
        h.legHoldingScreenOf = [this](const std::string& asker) -> const void* {
            for (const auto& [leg, owner] : owners)
                if (owner == asker && held.contains(leg))
                    return leg;
            return nullptr;
        };
        h.noteViewerSize = [this](const std::string& who, int64_t edge) { sizes.emplace_back(who, edge); };
        h.displayOp = [this](std::function<QCoro::Task<void>()> body) { chain.push_back(std::move(body)); };
        h.release = [this](const void* leg, std::string reason) -> QCoro::Task<void> {
            released.push_back(legOf(leg) + ": " + reason);
            held.erase(leg);
            co_return;
        };
        h.adopt
            = [this, key](ViewerDisplay::Plan plan, std::string asker, ScreenKind kind) -> QCoro::Task<bool> {
            held[key] = { kind, plan };
            owners[key] = asker;
            co_return true;
        };
        return ScreenShapeVerb::create(std::move(h));
    }
    void runChain()
    {
        auto bodies = std::move(chain);
        chain.clear();
        for (auto& body : bodies)
            test::await(body());
    }
};

ScreenShapeVerb::Message shapeAsk(std::optional<bool> on, std::optional<int> w, std::optional<int> h)
{
    ScreenShapeVerb::Message m;
    m.on = on;
    m.pxW = w;
    m.pxH = h;
    return m;
}

TEST(ScreenShapeVerb, AnExtraScreenIsBuiltPutBackWhereItIsAndNeverOutlivesItsWish)
{
    ShapeRig rig;
    auto lan = rig.verb(&rig.lanKey);
    auto relay = rig.verb(&rig.relayKey);

    lan->extendScreen(shapeAsk(std::nullopt, 2732, 2048), std::string("ipad-viewer-1"), std::nullopt);
    rig.runChain();
    ASSERT_TRUE(rig.held.contains(&rig.lanKey)) << "a missing on counts as on";
    EXPECT_EQ(rig.held[&rig.lanKey].kind, ScreenKind::extra);
    EXPECT_EQ(rig.held[&rig.lanKey].plan.sizeText(), "2732x2048");

    // The same device turns it off through another leg: it goes back where it is.
    relay->extendScreen(
        shapeAsk(false, std::nullopt, std::nullopt), std::string("ipad-viewer-1"), std::nullopt);
    rig.runChain();
    EXPECT_EQ(rig.released, std::vector<std::string> { "lan: the viewer turned its extra screen off" });

    // An off that comes while the build still waits on the chain: the screen goes back once up.
    lan->extendScreen(shapeAsk(true, 1920, 1200), std::string("ipad-viewer-1"), std::nullopt);
    lan->extendScreen(
        shapeAsk(false, std::nullopt, std::nullopt), std::string("ipad-viewer-1"), std::nullopt);
    EXPECT_TRUE(rig.lines.back().find("off asked with no extra screen up") != std::string::npos);
    rig.runChain();
    EXPECT_FALSE(rig.held.contains(&rig.lanKey));
    EXPECT_EQ(rig.released.back(), "lan: the viewer turned its extra screen off while it was made");
    EXPECT_TRUE(rig.outbox.empty()) << "ignored asks send nothing";
}

TEST(ScreenShapeVerb, AnUnnamedSenderReshapesNothingWhateverItCallsItself)
{
    ShapeRig rig;
    auto lan = rig.verb(&rig.lanKey);
    lan->extendScreen(shapeAsk(true, 2732, 2048), std::nullopt, std::string("ipad-viewer-1\n[lan] forged"));
    lan->clientScreen(shapeAsk(true, 1170, 2532), std::string(), std::string("iphone-viewer-1"));
    EXPECT_TRUE(rig.chain.empty());
    EXPECT_TRUE(rig.sizes.empty());
    ASSERT_FALSE(rig.lines.empty());
    EXPECT_NE(rig.lines.front().find("the server named no sender"), std::string::npos);
    EXPECT_EQ(rig.lines.front().find('\n'), std::string::npos) << "its own name is escaped";
}

TEST(ScreenShapeVerb, AnOwnScreenAskCountsItsSizeEvenWhenRefusedAndGivesWayToTheFitScreen)
{
    ShapeRig rig;
    auto lan = rig.verb(&rig.lanKey);
    lan->clientScreen(shapeAsk(true, 1170, 2532), std::string("iphone-viewer-1"), std::nullopt);
    EXPECT_EQ(rig.sizes, (std::vector<std::pair<std::string, int64_t>> { { "iphone-viewer-1", 2532 } }));
    ASSERT_EQ(rig.outbox.size(), 1u);
    EXPECT_EQ(rig.outbox[0]["reason"], "hasRealScreen");
    EXPECT_EQ(rig.outbox[0]["to"], "iphone-viewer-1");
    EXPECT_TRUE(rig.chain.empty());

    rig.provider = ScreenShapeVerb::ProviderFacts { false, false, false }; // a machine without a screen
    lan->clientScreen(shapeAsk(true, 1170, 2532), std::string("iphone-viewer-1"), std::nullopt);
    rig.runChain();
    ASSERT_TRUE(rig.held.contains(&rig.lanKey));
    EXPECT_EQ(rig.held[&rig.lanKey].kind, ScreenKind::own);

    rig.held[&rig.lanKey].kind = ScreenKind::fit; // More Space took the display meanwhile
    lan->clientScreen(
        shapeAsk(false, std::nullopt, std::nullopt), std::string("iphone-viewer-1"), std::nullopt);
    EXPECT_TRUE(rig.chain.empty()) << "the fit screen owns the display; nothing is put back";
}

} // namespace
} // namespace kovra
