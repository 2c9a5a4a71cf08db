#include "app/settings/settings_ia.h"

#include <algorithm>

namespace kovra::settings {

namespace {

using B = SettingsBlock;
using sv = std::string_view;

constexpr std::array<B, kSettingsBlockCount> kAll { B::account, B::appearance, B::presence, B::updates,
    B::hostConnection, B::hostScreen, B::plugInScreen, B::cableDisplay, B::hostStartup, B::inSession,
    B::connectingScreen, B::streamQuality, B::keyboardCapture, B::keyboardShortcuts, B::dictation,
    B::openingSessions, B::engine, B::remoteCommands, B::remoteTunnels, B::anywhere, B::kovraLock,
    B::tarnwellIntro, B::tarnwellShare, B::tarnwellHere, B::support, B::version, B::yourUsage };

constexpr std::array<sv, kSettingsBlockCount> kRaw { "account", "appearance", "presence", "updates",
    "hostConnection", "hostScreen", "plugInScreen", "cableDisplay", "hostStartup", "inSession",
    "connectingScreen", "streamQuality", "keyboardCapture", "keyboardShortcuts", "dictation",
    "openingSessions", "engine", "remoteCommands", "remoteTunnels", "anywhere", "kovraLock", "tarnwellIntro",
    "tarnwellShare", "tarnwellHere", "support", "version", "yourUsage" };

struct Terms {
    std::span<const sv> keywords;
    std::span<const sv> rowLabels;
};

#define KOVRA_TERMS(name, ...) constexpr sv name[] = { __VA_ARGS__ };

KOVRA_TERMS(kwAccount, "account", "sign in", "sign out", "email", "login")
KOVRA_TERMS(rlAccount, "Sign in", "Sign out")
KOVRA_TERMS(kwAppearance, "appearance", "color", "theme", "accent")
KOVRA_TERMS(rlAppearance, "Color")
KOVRA_TERMS(kwPresence, "dock", "menu bar", "show in", "dock icon", "command tab", "app switcher",
    "main window", "hide dock")
KOVRA_TERMS(rlPresence, "Show in", "Dock and menu bar", "Dock only", "Menu bar only")
KOVRA_TERMS(kwUpdates, "updates", "update", "check for updates", "install", "download", "version")
KOVRA_TERMS(rlUpdates, "Automatically keep Kovra up to date", "Check for Updates",
    "Automatically check for updates", "Automatically download updates", "Automatically install updates",
    "Install updates silently, even while I'm using Kovra")
KOVRA_TERMS(kwHostConnection, "address", "wi-fi", "wifi", "network", "relay", "pair", "qr", "same network")
KOVRA_TERMS(rlHostConnection, "This computer's address", "Allow same\u2011Wi\u2011Fi connections")
KOVRA_TERMS(kwHostScreen, "screen", "shareable", "lid", "private session", "isolated", "virtual display")
KOVRA_TERMS(rlHostScreen, "Keep this computer shareable when its screen is off", "Private session")
KOVRA_TERMS(
    kwPlugIn, "plug in and go", "ipad", "sidecar", "extra screen", "second screen", "usb", "cable", "display")
KOVRA_TERMS(rlPlugIn, "Plug in and go")
KOVRA_TERMS(kwCable, "thunderbolt", "cable", "native display", "120", "hz", "exact pixels", "sharp",
    "lossless", "display")
KOVRA_TERMS(rlCable, "Native display over Thunderbolt")
KOVRA_TERMS(kwStartup, "startup", "login", "launch at login", "publish", "autostart")
KOVRA_TERMS(rlStartup, "Launch at login", "Start publishing automatically")
KOVRA_TERMS(kwInSession, "session bar", "clipboard", "paste", "command v", "copy")
KOVRA_TERMS(rlInSession, "Always show the session bar", "Shared clipboard",
    "\u2318V sends your clipboard, then pastes")
KOVRA_TERMS(kwConnecting, "connecting screen", "connecting", "steps", "halo", "curtain", "stages", "ring",
    "full bleed", "appearance")
KOVRA_TERMS(rlConnecting, "Connecting screen", "Style")
KOVRA_TERMS(kwQuality, "stream quality", "quality", "bitrate", "mbps", "frame rate", "fps", "sharpest",
    "fastest", "balanced", "picture")
KOVRA_TERMS(rlQuality, "Stream quality", "Bitrate ceiling", "Constant frame rate")
KOVRA_TERMS(kwCapture, "keyboard", "keys", "shortcuts", "gestures", "trackpad", "immersive", "capture",
    "accessibility")
KOVRA_TERMS(rlCapture, "Which keys go to the computer you are driving", "Send trackpad gestures too")
KOVRA_TERMS(kwShortcuts, "keyboard shortcuts", "shortcut", "hotkey", "chord", "release", "escape",
    "escape hatch", "lock", "unlock", "esc")
KOVRA_TERMS(rlShortcuts, "Release keyboard capture", "Lock or unlock the keyboard")
KOVRA_TERMS(kwDictation, "dictation", "microphone", "mic", "audio", "voice", "wispr", "globe",
    "keys that stay", "hotkey")
KOVRA_TERMS(rlDictation, "When I press my dictation tool's shortcut", "Keys this computer keeps",
    "Microphone for the computer you are driving")
KOVRA_TERMS(kwOpening, "tabs", "window", "full screen", "fullscreen", "space", "open")
KOVRA_TERMS(rlOpening, "Each session opens", "Open sessions full screen")
KOVRA_TERMS(kwEngine, "engine", "vnc", "vnc viewer", "screen sharing")
KOVRA_TERMS(rlEngine, "Offer your VNC viewer as an option", "Computers on your network open with")
KOVRA_TERMS(kwCommands, "commands", "run commands", "exec", "audit log", "headless")
KOVRA_TERMS(rlCommands, "Allow Kovra to run commands on this computer")
KOVRA_TERMS(kwTunnels, "tunnel", "ssh", "scp", "port 22", "terminal")
KOVRA_TERMS(rlTunnels, "Allow tunnels to this computer's SSH port")
KOVRA_TERMS(kwAnywhere, "anywhere", "home network", "vpn", "wireguard", "tunnel", "travel")
KOVRA_TERMS(rlAnywhere, "Kovra into your home network from anywhere", "How Kovra Rozeruva works")
KOVRA_TERMS(kwLock, "kovra lock", "lock", "lock screen", "away", "idle", "screen saver", "password",
    "touch id", "security", "trusted network", "network", "home", "wi-fi", "wifi", "hotspot", "travel")
KOVRA_TERMS(rlLock, "Lock while I'm away", "Lock after", "Trust This Network", "Lock now")
KOVRA_TERMS(kwTarnIntro, "tarnwell", "bring a window", "single window")
KOVRA_TERMS(rlTarnIntro, "Bring a window over")
KOVRA_TERMS(kwTarnShare, "tarnwell", "share a window", "paired devices", "window from this mac")
KOVRA_TERMS(rlTarnShare, "Let paired devices bring a window from this computer")
KOVRA_TERMS(kwTarnHere, "tarnwell", "windows pulled over", "dock icons", "launcher")
KOVRA_TERMS(rlTarnHere, "Windows pulled over", "Dock icons")
KOVRA_TERMS(kwSupport, "support", "diagnostics", "feedback", "console", "log", "help", "support code")
KOVRA_TERMS(rlSupport, "Support code", "Send diagnostics", "Send feedback")
KOVRA_TERMS(kwVersion, "about", "version", "build")
KOVRA_TERMS(rlVersion, "Kovra Desktop")
KOVRA_TERMS(kwUsage, "usage", "your usage", "statistics", "stats", "history", "most used", "least used",
    "unused", "week", "month", "year", "analytics")
KOVRA_TERMS(
    rlUsage, "What you use", "Sessions opened", "Time to first picture", "Not used in the last 30 days")

#undef KOVRA_TERMS

const std::array<Terms, kSettingsBlockCount> kTerms { {
    { kwAccount, rlAccount },
    { kwAppearance, rlAppearance },
    { kwPresence, rlPresence },
    { kwUpdates, rlUpdates },
    { kwHostConnection, rlHostConnection },
    { kwHostScreen, rlHostScreen },
    { kwPlugIn, rlPlugIn },
    { kwCable, rlCable },
    { kwStartup, rlStartup },
    { kwInSession, rlInSession },
    { kwConnecting, rlConnecting },
    { kwQuality, rlQuality },
    { kwCapture, rlCapture },
    { kwShortcuts, rlShortcuts },
    { kwDictation, rlDictation },
    { kwOpening, rlOpening },
    { kwEngine, rlEngine },
    { kwCommands, rlCommands },
    { kwTunnels, rlTunnels },
    { kwAnywhere, rlAnywhere },
    { kwLock, rlLock },
    { kwTarnIntro, rlTarnIntro },
    { kwTarnShare, rlTarnShare },
    { kwTarnHere, rlTarnHere },
    { kwSupport, rlSupport },
    { kwVersion, rlVersion },
    { kwUsage, rlUsage },
} };

constexpr B pAccount[] = { B::account, B::appearance, B::presence };
constexpr B pConnect[]
    = { B::hostConnection, B::anywhere, B::hostStartup, B::connectingScreen, B::inSession };
constexpr B pPicture[] = { B::streamQuality, B::cableDisplay, B::hostScreen, B::plugInScreen };
constexpr B pKeyboard[] = { B::keyboardCapture, B::keyboardShortcuts, B::dictation };
constexpr B pWindows[]
    = { B::openingSessions, B::engine, B::tarnwellIntro, B::tarnwellShare, B::tarnwellHere };
constexpr B pAccess[] = { B::kovraLock, B::remoteCommands, B::remoteTunnels };
constexpr B pUsage[] = { B::yourUsage };
constexpr B pHelp[] = { B::updates, B::support, B::version };

const std::array<SettingsSection, 8> kPanes { {
    { "account", "Account", "person.crop.circle",
        "Your account, the color Kovra wears on your devices, and whether it sits in the Dock, the menu bar, "
        "or both.",
        pAccount },
    { "connect", "Connect", "dot.radiowaves.left.and.right",
        "How this computer is reached, and what a session looks like while it comes up.", pConnect },
    { "picture", "Picture", "sparkles.tv",
        "Stream quality, the bitrate ceiling, frame rate, and this computer's screen while it is being driven.",
        pPicture },
    { "keyboard", "Keyboard", "keyboard",
        "Which keys go to the computer you are driving, trackpad gestures, Kovra's own shortcuts, and where your "
        "dictation "
        "lands.",
        pKeyboard },
    { "windows", "Windows", "macwindow",
        "How sessions open, your VNC viewer, and the window picker: one window instead of a whole desktop.",
        pWindows },
    { "access", "Access", "lock.shield",
        "Kovra Lock for when you are away, and what paired devices may do on this computer beyond the screen: "
        "commands and "
        "SSH tunnels.",
        pAccess },
    { "usage", "Your usage", "chart.bar",
        "What you use in Kovra: the controls you press, the settings you open, and how your sessions go.",
        pUsage },
    { "help", "Updates & Help", "questionmark.circle",
        "Keep Kovra current, send diagnostics, and find the version.", pHelp },
} };

constexpr std::array<SettingsSection::Alias, 4> kAliases { {
    { "this-mac", "connect" },
    { "other-devices", "picture" },
    { "tarnwell", "windows" },
    { "remote-access", "access" },
} };

} // namespace

SettingsIA settingsIAFromRaw(std::string_view)
{
    return SettingsIA::searchFirst;
}

std::span<const SettingsBlock> allSettingsBlocks()
{
    return kAll;
}

std::string_view rawValue(SettingsBlock block)
{
    return kRaw[std::size_t(block)];
}

std::optional<SettingsBlock> settingsBlockFromRaw(std::string_view raw)
{
    const auto it = std::find(kRaw.begin(), kRaw.end(), raw);
    if (it == kRaw.end())
        return std::nullopt;
    return kAll[std::size_t(it - kRaw.begin())];
}

std::span<const std::string_view> keywords(SettingsBlock block)
{
    return kTerms[std::size_t(block)].keywords;
}

std::span<const std::string_view> rowLabels(SettingsBlock block)
{
    return kTerms[std::size_t(block)].rowLabels;
}

std::span<const SettingsSection> SettingsSection::byTask()
{
    return kPanes;
}

const SettingsSection& SettingsSection::resolve(
    std::string_view id, std::span<const SettingsSection> sections)
{
    for (const Alias& alias : kAliases) {
        if (alias.retired == id) {
            id = alias.current;
            break;
        }
    }
    for (const SettingsSection& section : sections) {
        if (section.id == id)
            return section;
    }
    return sections.front();
}

const SettingsSection& SettingsSection::resolve(const QString& id, std::span<const SettingsSection> sections)
{
    const QByteArray utf8 = id.toUtf8();
    return resolve(std::string_view(utf8.constData(), std::size_t(utf8.size())), sections);
}

bool blockOnThisDesktop(SettingsBlock block)
{
    return block != B::plugInScreen;
}

} // namespace kovra::settings
