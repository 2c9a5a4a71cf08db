// The window protocol both ways (every verb, the window record, classification, the texts of
// undecodable packets), the device profiles and reshape summaries, the teleport display pool and
// the switch.
#include "engine/coherence/coherence_protocol.h"
#include "engine/coherence/coherence_responder.h"
#include "engine/coherence/virtual_display.h"
#include "engine/coherence/window_reshaper.h"
#include "engine/coherence/window_streamer.h"

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include <cmath>
#include <filesystem>
#include <fstream>
#include <unistd.h>
#include <variant>

namespace kovra::coherence {
namespace {

RemoteWindow sampleWindow()
{
    RemoteWindow w;
    w.windowID = 812;
    w.pid = 4321;
    w.bundleID = "org.example.Editor";
    w.appName = "Editor";
    w.title = "notes.txt";
    w.frame = { 10, 20, 640, 480 };
    w.level = 0;
    w.windowClass = WindowClass::normal;
    w.isOnScreen = true;
    w.zOrder = 2;
    w.scale = 1;
    w.everComposited = true;
    return w;
}

CoherenceMessage roundTrip(const CoherenceMessage& m)
{
    auto back = decode(encode(m));
    EXPECT_TRUE(std::holds_alternative<CoherenceMessage>(back)) << encode(m);
    return std::holds_alternative<CoherenceMessage>(back) ? std::get<CoherenceMessage>(back)
                                                          : CoherenceMessage {};
}

std::string failureOf(const std::string& text)
{
    auto r = decode(text);
    return std::holds_alternative<DecodeFailure>(r) ? std::get<DecodeFailure>(r).description : "decoded";
}

TEST(CoherenceProtocol, EveryVerbRoundTripsWithItsKeys)
{
    WindowInput input;
    input.kind = InputKind::scroll;
    input.windowID = 9;
    input.x = 0.25;
    input.y = 0.75;
    input.dx = -3;
    input.dy = 12.5;
    input.modifiers = 0x20000;
    DeviceProfile phone = *DeviceProfile::preset("iPhone");
    const auto result
        = ReshapeResult::make(9, phone.logical, { 400, 866 }, "chrome inset 0x0pt", FitPolicy::ratio);

    std::vector<CoherenceMessage> messages;
    for (int v = 0; v <= int(CoherenceVerb::syncEnd); ++v)
        messages.emplace_back(CoherenceVerb(v));
    messages[1].windowID = 9;
    messages[2].windowID = 9;
    messages[3].input = input;
    messages[4].windowID = 9;
    messages[4].frame = WireRect { 1, 2, 300, 200 };
    messages[5].windowID = 9;
    messages[5].command = WindowCommand::zoom;
    messages[6].windowID = 9;
    messages[6].device = phone;
    messages[6].useVirtualDisplay = false;
    messages[6].fit = FitPolicy::exact;
    messages[7].windowID = 9;
    messages[7].device = phone;
    messages[7].shaped = result;
    messages[8].windows = std::vector<RemoteWindow> { sampleWindow() };
    messages[9].window = sampleWindow();
    messages[10].window = sampleWindow();
    messages[11].windowID = 9;
    messages[11].reason = "noFrames";
    messages[12].zOrder = std::vector<uint32_t> { 3, 1, 2 };
    messages[13].seq = 18446744073709551615ull;
    for (const auto& m : messages) {
        EXPECT_EQ(roundTrip(m), m) << encode(m);
        EXPECT_EQ(nlohmann::json::parse(encode(m))["t"], std::string(wireName(m.t)));
    }
    EXPECT_EQ(messages[11].goneReason(), GoneReason::noFrames);
    EXPECT_EQ(verbFrom("coh.geom"), CoherenceVerb::setGeometry);
    EXPECT_EQ(verbFrom("coh.win.restack"), CoherenceVerb::restack);
}

TEST(CoherenceProtocol, TheWindowRecordAndItsReadingRules)
{
    auto w = sampleWindow();
    auto j = nlohmann::json::parse(encode(w));
    EXPECT_FALSE(j.contains("ownerWindowID"));
    EXPECT_TRUE(j.contains("everComposited"));
    EXPECT_EQ(j.size(), 13u);
    w.ownerWindowID = 700;
    w.windowClass = WindowClass::sheet;
    j = nlohmann::json::parse(encode(w));
    EXPECT_EQ(j["ownerWindowID"], 700);
    EXPECT_EQ(std::get<RemoteWindow>(decodeWindow(j.dump())), w);
    EXPECT_EQ(w.trackName(), "window:org.example.Editor:812");
    EXPECT_EQ(unknownTrackName(7), "window:unknown:7");

    j.erase("everComposited");
    EXPECT_FALSE(std::get<RemoteWindow>(decodeWindow(j.dump())).everComposited);
    j.erase("scale");
    EXPECT_EQ(std::get<DecodeFailure>(decodeWindow(j.dump())).description, "missing key 'scale'");
}

TEST(CoherenceProtocol, DefaultsOfAbsentKeys)
{
    auto m = std::get<CoherenceMessage>(
        decode(R"({"t":"coh.input","input":{"kind":"down","windowID":4,"y":0.5}})"));
    EXPECT_EQ(m.input->x, 0);
    EXPECT_EQ(m.input->y, 0.5);
    EXPECT_FALSE(m.input->button);
    m = std::get<CoherenceMessage>(decode(
        R"({"t":"coh.reshape","windowID":4,"device":{"name":"p","logical":{"w":390,"h":844},"scale":3}})"));
    EXPECT_FALSE(m.useVirtualDisplay);
    EXPECT_FALSE(m.fit);
    EXPECT_FALSE(m.device->reportedByDevice);
    m = std::get<CoherenceMessage>(decode(
        R"({"t":"coh.shaped","windowID":4,"shaped":{"windowID":4,"requested":{"w":1,"h":2},"achieved":{"w":3,"h":4},"note":"n"}})"));
    EXPECT_EQ(m.shaped->policy, FitPolicy::exact);
    EXPECT_EQ(m.shaped->deviceLogical, (WireSize { 1, 2 }));
    EXPECT_EQ(m.shaped->viewerScale, 1.0);
    m = std::get<CoherenceMessage>(decode(R"({"t":"coh.attach"})"));
    EXPECT_FALSE(m.windowID);
    m = std::get<CoherenceMessage>(decode(R"({"t":"coh.win.gone","windowID":1,"reason":"bored"})"));
    EXPECT_FALSE(m.goneReason());
    // Unknown keys are ignored; a whole float counts as an integer.
    m = std::get<CoherenceMessage>(decode(R"({"t":"coh.detach","windowID":12.0,"extra":[1]})"));
    EXPECT_EQ(m.windowID, 12u);
}

TEST(CoherenceProtocol, UndecodablePacketsAndTheirTexts)
{
    const std::vector<std::pair<std::string, std::string>> cases {
        { R"([1,2])", "corrupt: The given data was not a valid JSON object." },
        { R"({"windowID":1})", "missing key 't'" },
        { R"({"t":7})", "wrong type for 't' (expected String)" },
        { R"({"t":null})", "null for 't' (expected String)" },
        { R"({"t":"coh.nope"})",
            "corrupt: Cannot initialize CoherenceVerb from invalid String value coh.nope" },
        { R"({"t":"coh.attach","windowID":"7"})", "wrong type for 'windowID' (expected UInt32)" },
        { R"({"t":"coh.attach","windowID":-1})", "corrupt: Parsed JSON number <-1> does not fit in UInt32." },
        { R"({"t":"coh.attach","windowID":4294967296})",
            "corrupt: Parsed JSON number <4294967296> does not fit in UInt32." },
        { R"({"t":"coh.attach","windowID":1.5})",
            "corrupt: Parsed JSON number <1.5> does not fit in UInt32." },
        { R"({"t":"coh.cmd","windowID":1,"command":"explode"})",
            "corrupt: Cannot initialize WindowCommand from invalid String value explode" },
        { R"({"t":"coh.input","input":{"kind":"hover","windowID":1}})",
            "corrupt: Cannot initialize Kind from invalid String value hover" },
        { R"({"t":"coh.input","input":{"kind":"down"}})", "missing key 'windowID'" },
        { R"({"t":"coh.input","input":{"kind":"key","windowID":1,"keyCode":70000}})",
            "corrupt: Parsed JSON number <70000> does not fit in UInt16." },
        { R"({"t":"coh.geom","windowID":1,"frame":{"x":0,"y":0,"w":"wide","h":1}})",
            "wrong type for 'frame.w' (expected Double)" },
        { R"({"t":"coh.reshape","windowID":1,"fit":"stretch"})",
            "corrupt: Cannot initialize FitPolicy from invalid String value stretch" },
        { R"({"t":"coh.reshape","windowID":1,"useVirtualDisplay":1})",
            "wrong type for 'useVirtualDisplay' (expected Bool)" },
        { R"({"t":"coh.roster","windows":[{"windowID":1}]})", "missing key 'pid'" },
        { R"({"t":"coh.roster","windows":[3]})", "wrong type for 'windows.Index 0' (expected Dictionary)" },
        { R"({"t":"coh.win.restack","zOrder":[1,"2"]})",
            "wrong type for 'zOrder.Index 1' (expected UInt32)" },
        { "{\"t\":\"coh.list\"", "corrupt: The given data was not a valid JSON object." },
    };
    for (const auto& [text, expected] : cases)
        EXPECT_EQ(failureOf(text), expected) << text;
    EXPECT_EQ(peekVerb(R"({"t":"coh.nope","x":[})"), std::nullopt);
    EXPECT_EQ(peekVerb(R"({"t":"coh.nope"})"), "coh.nope");
    EXPECT_TRUE(containsMarker(R"({"t":"text","text":"say \"coh.list\" now"})"));
    EXPECT_FALSE(containsMarker(R"({"t":"text","text":"see coh.list"})"));
}

TEST(CoherenceProtocol, WindowClassification)
{
    const std::vector<std::tuple<int64_t, bool, WindowClass>> cases {
        { 0, false, WindowClass::normal },
        { 1, false, WindowClass::panel },
        { 8, false, WindowClass::panel },
        { 19, false, WindowClass::panel },
        { 9, false, WindowClass::unknown },
        { 18, false, WindowClass::unknown },
        { -1, false, WindowClass::unknown },
        { 20, false, WindowClass::ephemeral },
        { 101, false, WindowClass::ephemeral },
        { 0, true, WindowClass::sheet },
        { 25, true, WindowClass::sheet },
    };
    for (const auto& [level, parent, expected] : cases)
        EXPECT_EQ(classifyWindow(level, parent), expected) << level << " " << parent;
    EXPECT_TRUE(localWindowManagerOwnsGeometry(WindowClass::panel));
    EXPECT_FALSE(localWindowManagerOwnsGeometry(WindowClass::sheet));
    EXPECT_EQ(allGoneReasons().size(), 5u);
    EXPECT_EQ(wireName(allGoneReasons().back()), "viewerGone");
}

TEST(DeviceProfiles, PresetsPixelsAndLandscape)
{
    EXPECT_EQ(DeviceProfile::preset("IPHONE MAX")->name, "iPhone Max");
    EXPECT_EQ(DeviceProfile::preset("ipad mini")->logical, (WireSize { 744, 1133 }));
    EXPECT_FALSE(DeviceProfile::preset("iPhone "));
    EXPECT_FALSE(DeviceProfile::preset("Pixel"));
    EXPECT_EQ(DeviceProfile::preset("iPhone")->pixels(), (WireSize { 1179, 2556 }));
    EXPECT_EQ((DeviceProfile { "x", { 390.5, 844.5 }, 1, false }).pixels(), (WireSize { 391, 845 }));
    const auto mini = *DeviceProfile::preset("iPad mini");
    EXPECT_EQ(mini.landscape().name, "iPad mini (landscape)");
    EXPECT_EQ(mini.landscape().logical, (WireSize { 1133, 744 }));
    EXPECT_EQ(mini.landscape().landscape().name, "iPad mini (landscape) (landscape)");
    EXPECT_TRUE((DeviceProfile { "sq", { 100, 100 }, 1, false }).isPortrait());
}

TEST(DeviceProfiles, ReshapeResultMeasuresAndSummaries)
{
    const WireSize phone { 393, 852 };
    auto shaped = ReshapeResult::make(1, phone, { 400, 866 }, "", FitPolicy::ratio);
    EXPECT_DOUBLE_EQ(shaped.viewerScale, 393.0 / 400.0);
    EXPECT_FALSE(shaped.isExact());
    EXPECT_TRUE(shaped.isAspectMatched());
    EXPECT_EQ(
        shaped.summary(), "device-shaped 400x866 at 0.98x (app would not go to 393x852; proportions match)");
    EXPECT_EQ(ReshapeResult::make(1, phone, phone, "", FitPolicy::exact).summary(), "exact 393x852");
    EXPECT_EQ(ReshapeResult::make(1, phone, { 500, 900 }, "", FitPolicy::exact).summary(),
        "app refused smaller: asked 393x852, got 500x900");
    EXPECT_EQ(ReshapeResult::make(1, phone, { 392.4, 850 }, "", FitPolicy::exact).summary(),
        "off by 0x-2: got 392x850");
    const auto nothing = ReshapeResult::make(1, phone, { 0, 0 }, "", FitPolicy::ratio);
    EXPECT_EQ(nothing.viewerScale, 1.0);
    EXPECT_EQ(nothing.aspectError(), 1.0);
    EXPECT_FALSE(nothing.isAspectMatched());
    EXPECT_EQ(nothing.summary(), "off by -393x-852: got 0x0");
    const auto wider = ReshapeResult::make(1, phone, { 394, 852 }, "", FitPolicy::exact);
    EXPECT_FALSE(wider.isExact());
    EXPECT_FALSE(wider.refusedSmaller());
    EXPECT_FALSE(ReshapeResult::make(1, { 393, 0 }, { 1, 1 }, "", FitPolicy::ratio).isAspectMatched());
    // Sizes from a viewer that are not finite never stop the summary.
    EXPECT_FALSE(
        ReshapeResult::make(1, { NAN, INFINITY }, { 1e300, -1e300 }, "", FitPolicy::ratio).summary().empty());
}

TEST(DeviceProfiles, RatioFitAndOutputSides)
{
    const auto fitted = WindowReshaper::ratioFit(390.0 / 844.0, 500, 844, std::nullopt);
    EXPECT_DOUBLE_EQ(fitted.w, 500);
    EXPECT_NEAR(fitted.h, 1082.05, 0.01);
    const auto capped = WindowReshaper::ratioFit(0.5, 500, 844, 900);
    EXPECT_EQ(capped.h, 900);
    EXPECT_EQ(capped.w, 450);
    EXPECT_EQ(WindowReshaper::ratioFit(0, 5, 6, std::nullopt), (WireSize { 5, 6 }));
    EXPECT_EQ(evenOutputSide(801, 2), 1602);
    EXPECT_EQ(evenOutputSide(801, 1), 802);
    EXPECT_EQ(evenOutputSide(0.4, 2), 2);
    EXPECT_EQ(evenOutputSide(NAN, 2), 2);
    for (const auto& [text, expected] : std::vector<std::pair<const char*, double>> {
             { "0", 3 }, { "-1", 3 }, { "soon", 3 }, { "0.5", 0.5 }, { nullptr, 3 } })
        EXPECT_EQ(WindowStreamer::deadlineFrom(text), expected) << (text ? text : "unset");
    EXPECT_EQ(clampPoints(1e9), 16384);
    EXPECT_EQ(clampPoints(-3), 1);
    EXPECT_EQ(clampPoints(NAN), 1);
}

TEST(TeleportDisplays, TheIdentityPoolLendsSixAndReclaimsOrphans)
{
    KovraDisplayIdentity::resetForTest();
    std::vector<uint32_t> lent;
    for (int i = 0; i < 7; ++i) {
        if (auto s = KovraDisplayIdentity::acquire())
            lent.push_back(*s);
    }
    EXPECT_EQ(lent, KovraDisplayIdentity::serials());
    EXPECT_EQ(KovraDisplayIdentity::inUseCount(), 6);
    KovraDisplayIdentity::release(lent[1]);
    EXPECT_EQ(KovraDisplayIdentity::acquire(), lent[1]);
    KovraDisplayIdentity::note(lent[0], 77);
    KovraDisplayIdentity::note(lent[2], 78);
    auto reclaimed = KovraDisplayIdentity::reapOrphans(
        std::chrono::seconds(30), [] { return std::vector<uint32_t> { 78 }; });
    EXPECT_EQ(reclaimed, (std::vector<uint32_t> { lent[0] }));
    // Leases without a display go once they are older than the grace.
    reclaimed = KovraDisplayIdentity::reapOrphans(
        std::chrono::seconds(0), [] { return std::vector<uint32_t> { 78 }; });
    EXPECT_EQ(reclaimed.size(), 4u);
    KovraDisplayIdentity::resetForTest();
}

TEST(TeleportDisplays, TheProfileCeilingAndTheMakeNotes)
{
    KovraDisplayIdentity::resetForTest();
    const auto dir = std::filesystem::temp_directory_path() / ("kovra-profiles-" + std::to_string(getpid()));
    std::filesystem::create_directories(dir);
    for (int i = 0; i < 10; ++i)
        std::ofstream(dir / ("Kovra " + std::to_string(i) + ".icc")) << "x";
    std::ofstream(dir / "Kovra") << "x";
    std::ofstream(dir / "kovra 1.icc") << "x";
    auto verdict = KovraDisplayIdentity::admissionVerdict(dir);
    ASSERT_TRUE(std::holds_alternative<KovraDisplayIdentity::Proceed>(verdict));
    EXPECT_EQ(std::get<KovraDisplayIdentity::Proceed>(verdict).note,
        "10 'Kovra' ColorSync profile(s) present, ceiling 10");
    std::ofstream(dir / "Kovra 11.icc") << "x";
    verdict = KovraDisplayIdentity::admissionVerdict(dir);
    ASSERT_TRUE(std::holds_alternative<KovraDisplayIdentity::Refuse>(verdict));
    EXPECT_TRUE(std::get<KovraDisplayIdentity::Refuse>(verdict).reason.starts_with(
        "REFUSING to create a teleport display: 11 'Kovra' ColorSync profiles"));
    std::filesystem::remove_all(dir);
    EXPECT_TRUE(std::get<KovraDisplayIdentity::Proceed>(KovraDisplayIdentity::admissionVerdict(dir))
                    .note.ends_with("the profile ceiling is NOT MEASURED for this attach"));

    // Each make answers with its own note, on the simulated displays.
    auto displays = std::make_shared<platform::SimVirtualDisplays>();
    const auto phone = *DeviceProfile::preset("iPhone");
    EXPECT_EQ(VirtualDisplay::modeSize(phone), std::make_pair(393u, 932u));
    EXPECT_EQ(VirtualDisplay::maxPixels(phone), std::make_pair(1179u, 2796u));
    EXPECT_EQ(
        VirtualDisplay::maxPixels(*DeviceProfile::preset("iPad Pro 13-inch")), std::make_pair(2064u, 2912u));
    std::vector<std::shared_ptr<VirtualDisplay>> held;
    std::string note;
    for (int i = 0; i < 6; ++i) {
        held.push_back(VirtualDisplay::make(phone, "Kovra Teleport", displays, note));
        ASSERT_TRUE(held.back()) << note;
        EXPECT_TRUE(note.starts_with("teleport display ")) << note;
    }
    EXPECT_TRUE(note.ends_with("(6 of 6 identities in use)")) << note;
    std::string seventh;
    EXPECT_FALSE(VirtualDisplay::make(phone, "Kovra Teleport", displays, seventh));
    EXPECT_NE(seventh.find("all 6 pooled display identities are in use"), std::string::npos) << seventh;
    EXPECT_EQ(VirtualDisplay::lastMakeNote(), seventh);
    EXPECT_TRUE(note.starts_with("teleport display ")) << "an earlier make keeps its own note";
    std::string bad;
    EXPECT_FALSE(VirtualDisplay::make(
        DeviceProfile { "huge", { 1e12, NAN }, 9, false }, "Kovra Teleport", displays, bad));
    held.pop_back();
    EXPECT_EQ(KovraDisplayIdentity::inUseCount(), 5) << "an ended display gives its identity back";
    EXPECT_TRUE(VirtualDisplay::make(phone, "Kovra Teleport", displays, note));
    held.clear();
    KovraDisplayIdentity::resetForTest();
}

TEST(CoherenceSwitch, EnvironmentOverTheSetting)
{
    const std::vector<std::tuple<const char*, bool, bool>> cases {
        { "1", false, true },
        { "TRUE", false, true },
        { "Yes", false, true },
        { "0", true, false },
        { "on", true, false },
        { "", true, false },
        { nullptr, true, true },
        { nullptr, false, false },
    };
    for (const auto& [env, setting, expected] : cases)
        EXPECT_EQ(CoherencePolicy::enabledFrom(env, setting), expected)
            << (env ? env : "unset") << " " << setting;
    EXPECT_TRUE(CoherenceResponder::gatedVerbs().contains("coh.reshape"));
    EXPECT_FALSE(CoherenceResponder::gatedVerbs().contains("coh.list"));
}

} // namespace
} // namespace kovra::coherence
