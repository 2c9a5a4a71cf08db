#include "app/viewer/input/capture_level.h"

#include "app/viewer/input/capture_decision.h"
#include "platform/defaults.h"

namespace kovra::viewer {

std::string_view rawValue(CaptureLevel level)
{
    switch (level) {
    case CaptureLevel::off:
        return "off";
    case CaptureLevel::shortcuts:
        return "shortcuts";
    case CaptureLevel::immersive:
        return "immersive";
    case CaptureLevel::locked:
        return "locked";
    }
    return "off";
}

std::optional<CaptureLevel> captureLevelFromRaw(std::string_view raw)
{
    for (auto level : kAllCaptureLevels) {
        if (rawValue(level) == raw)
            return level;
    }
    return std::nullopt;
}

std::string_view title(CaptureLevel level)
{
    switch (level) {
    case CaptureLevel::off:
        return "Typing only";
    case CaptureLevel::shortcuts:
        return "System keys";
    case CaptureLevel::immersive:
        return "Immersive";
    case CaptureLevel::locked:
        return "Locked";
    }
    return "Typing only";
}

std::string_view summary(CaptureLevel level)
{
    switch (level) {
    case CaptureLevel::off:
        return "Typing only";
    case CaptureLevel::shortcuts:
        return "Typing and system shortcuts";
    case CaptureLevel::immersive:
        return "Every key but Kovra's own shortcuts";
    case CaptureLevel::locked:
        return "Everything, including Ctrl+Q";
    }
    return "Typing only";
}

std::string blurb(CaptureLevel level, std::string_view remote, std::string_view local, bool withEscape,
    std::string_view releaseChordText)
{
    std::string escape;
    if (withEscape && absorbing(level))
        escape = " " + std::string(releaseChordText) + " gives your keyboard back.";
    const std::string r(remote);
    const std::string l(local);
    switch (level) {
    case CaptureLevel::off:
        return "Typing goes to " + r + ". Shortcuts stay on " + l + ".";
    case CaptureLevel::shortcuts:
        return "System shortcuts like ⌘Tab go to " + r + ". Your own hotkeys stay on " + l + ".";
    case CaptureLevel::immersive:
        return "Every key goes to " + r + ". Desktop swipes stay on " + l + "." + escape;
    case CaptureLevel::locked:
        return "Every key goes to " + r + ", ⌘Tab included." + escape;
    }
    return {};
}

std::string blurb(CaptureLevel level, std::string_view remote, std::string_view local, bool withEscape)
{
    return blurb(level, remote, local, withEscape, describe(CaptureDecision::shared().releaseChord()));
}

CaptureLevel standingLevel(const platform::Defaults& defaults)
{
    if (auto stored = defaults.string("viewer.capture.level")) {
        if (auto level = captureLevelFromRaw(*stored); level && *level != CaptureLevel::locked)
            return *level;
    }
    return defaults.boolValue("viewer.systemKeys.off") ? CaptureLevel::off : CaptureLevel::immersive;
}

void storeStandingLevel(const platform::Defaults& defaults, CaptureLevel level)
{
    if (level == CaptureLevel::locked)
        return;
    defaults.setString("viewer.capture.level", rawValue(level));
    defaults.setBool("viewer.systemKeys.off", level == CaptureLevel::off);
}

} // namespace kovra::viewer
