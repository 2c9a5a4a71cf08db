#include "app/host/curtain_keys.h"

namespace kovra {

namespace {

constexpr uint16_t kEscCode = 53;
constexpr uint16_t kCCode = 8;
constexpr uint64_t kChord
    = platform::EventFlags::shift | platform::EventFlags::control | platform::EventFlags::option;
constexpr uint64_t kModifierBits = 0xFFFF0000;

} // namespace

CurtainKeyDecision curtainKeyDecision(const platform::GrabbedKey& key, bool postedForRemote)
{
    if (key.type != platform::InputEventType::keyDown)
        return {};
    const uint64_t modifiers = key.flags & kModifierBits;
    // The chord lifts whoever sent it; only Esc is told apart by its sender.
    if (key.macCode == kCCode && modifiers == kChord)
        return { true, "someone at this computer pressed the escape chord" };
    if (key.macCode == kEscCode && modifiers == 0 && !postedForRemote)
        return { true, "someone at this computer pressed Esc" };
    return {};
}

std::vector<platform::GrabChord> curtainKeyChords()
{
    return { { kEscCode, 0 }, { kCCode, kChord } };
}

} // namespace kovra
