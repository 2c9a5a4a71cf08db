#include "platform/secure_input.h"

#include <algorithm>
#include <cctype>

namespace kovra::platform {
namespace {

std::string lowered(std::string text)
{
    std::transform(
        text.begin(), text.end(), text.begin(), [](unsigned char c) { return char(std::tolower(c)); });
    return text;
}

// Names that begin a locker's or a password dialog's program or window class (/proc cuts a
// process name to 15 characters, so these are beginnings).
constexpr const char* kPromptStarts[] = { "i3lock", "xscreensaver", "slock", "xsecurelock", "light-locker",
    "gnome-screensav", "cinnamon-screen", "mate-screensave", "xfce4-screensav", "kscreenlocker", "xlock",
    "xtrlock", "sxlock", "alock", "physlock", "lxpolkit", "lxqt-policykit", "xfce-polkit", "mate-polkit",
    "gcr-prompter", "kdesu", "gksu", "ksshaskpass", "x11-ssh-askpass", "lightdm-gtk-gre", "unity-greeter" };
// Words that name one wherever they stand ("polkit-gnome-authentication-agent-1",
// "pinentry-gtk-2", "lxqt-openssh-askpass").
constexpr const char* kPromptWords[] = { "polkit", "policykit", "pinentry", "askpass", "screensaver",
    "screenlocker" };

bool namesPrompt(const std::string& name)
{
    if (name.empty())
        return false;
    const std::string low = lowered(name);
    return std::any_of(std::begin(kPromptStarts), std::end(kPromptStarts),
               [&](const char* start) { return low.rfind(start, 0) == 0; })
        || std::any_of(std::begin(kPromptWords), std::end(kPromptWords),
            [&](const char* word) { return low.find(word) != std::string::npos; });
}

} // namespace

bool SecureInput::passwordPrompt(const std::vector<GrabCandidate>& candidates)
{
    return std::any_of(candidates.begin(), candidates.end(), [](const GrabCandidate& c) {
        return namesPrompt(c.instance) || namesPrompt(c.windowClass) || namesPrompt(c.process);
    });
}

} // namespace kovra::platform
