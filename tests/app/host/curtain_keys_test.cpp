// The curtain's key decision: which keys a person at this computer lifts it with, and that the
// remote operator's Esc passes.
#include "app/host/curtain_keys.h"

#include <gtest/gtest.h>

namespace kovra {
namespace {

using platform::InputEventType;
using platform::EventFlags::control;
using platform::EventFlags::option;
using platform::EventFlags::shift;

TEST(CurtainKeys, LocalEscAndTheChordLiftTheRemoteEscAndOtherKeysPass)
{
    constexpr uint64_t command = platform::EventFlags::command;
    constexpr uint64_t capsLock = 0x10000;
    const std::string esc = "someone at this computer pressed Esc";
    const std::string chord = "someone at this computer pressed the escape chord";
    struct Case {
        const char* what;
        InputEventType type;
        uint16_t code;
        uint64_t flags;
        bool remote;
        CurtainKeyDecision want;
    };
    const Case cases[] = {
        { "local Esc", InputEventType::keyDown, 53, 0, false, { true, esc } },
        { "remote Esc", InputEventType::keyDown, 53, 0, true, {} },
        { "Esc released", InputEventType::keyUp, 53, 0, false, {} },
        { "Shift-Esc", InputEventType::keyDown, 53, shift, false, {} },
        { "Esc with caps lock", InputEventType::keyDown, 53, capsLock, false, {} },
        { "the chord", InputEventType::keyDown, 8, shift | control | option, false, { true, chord } },
        { "the chord, posted remotely", InputEventType::keyDown, 8, shift | control | option, true,
            { true, chord } },
        { "the chord plus Command", InputEventType::keyDown, 8, shift | control | option | command, false,
            {} },
        { "Control-Option-C", InputEventType::keyDown, 8, control | option, false, {} },
        { "plain C", InputEventType::keyDown, 8, 0, false, {} },
        { "another key", InputEventType::keyDown, 0, 0, false, {} },
    };
    for (const Case& c : cases) {
        const platform::GrabbedKey key { c.type, c.code, c.flags };
        EXPECT_EQ(curtainKeyDecision(key, c.remote), c.want) << c.what;
    }
    // The watch takes exactly the keys that can lift it.
    const auto chords = curtainKeyChords();
    ASSERT_EQ(chords.size(), 2u);
    for (const auto& taken : chords)
        EXPECT_TRUE(curtainKeyDecision({ InputEventType::keyDown, taken.macCode, taken.flags }, false).lift);
}

} // namespace
} // namespace kovra
