// The settings window's organisation by task: eight panes, each an ordered list of blocks, every
// block's search terms, and the lookup that turns a requested pane id into the pane to show.
// Constant data; any thread.
#pragma once

#include <QString>

#include <array>
#include <optional>
#include <span>
#include <string_view>

namespace kovra::settings {

/// The window's layout; one exists. Stored under "settings.ia"; any stored value yields it.
enum class SettingsIA { searchFirst };
inline constexpr std::string_view kSearchFirstRaw = "e";
/// Every value, known or not, is searchFirst.
SettingsIA settingsIAFromRaw(std::string_view raw);

/// Every block of the window, in declaration order.
enum class SettingsBlock {
    account,
    appearance,
    presence,
    updates,
    hostConnection,
    hostScreen,
    plugInScreen,
    cableDisplay,
    hostStartup,
    inSession,
    connectingScreen,
    streamQuality,
    keyboardCapture,
    keyboardShortcuts,
    dictation,
    openingSessions,
    engine,
    remoteCommands,
    remoteTunnels,
    anywhere,
    kovraLock,
    tarnwellIntro,
    tarnwellShare,
    tarnwellHere,
    support,
    version,
    yourUsage,
};
inline constexpr int kSettingsBlockCount = 27;

/// All blocks in declaration order.
std::span<const SettingsBlock> allSettingsBlocks();
/// The block's identifying string: its case name ("kovraLock").
std::string_view rawValue(SettingsBlock block);
/// The block named `raw`, none for a name that is no case.
std::optional<SettingsBlock> settingsBlockFromRaw(std::string_view raw);
/// Lower-case terms a person might type for the block (constant; no copy).
std::span<const std::string_view> keywords(SettingsBlock block);
/// The labels of the block's main rows as they show on screen (constant; no copy).
std::span<const std::string_view> rowLabels(SettingsBlock block);

/// One pane of the window.
struct SettingsSection {
    std::string_view id; ///< stored as the chosen pane, sent in pane-visit events
    std::string_view title;
    std::string_view icon; ///< symbol name (drawn by the shell's icon set)
    std::string_view sentence;
    std::span<const SettingsBlock> blocks; ///< top to bottom

    QString idString() const { return QString::fromUtf8(id.data(), qsizetype(id.size())); }
    QString titleString() const { return QString::fromUtf8(title.data(), qsizetype(title.size())); }
    bool operator==(const SettingsSection& other) const { return id == other.id; }

    /// The eight panes in their fixed order; "account" first (the fallback and default).
    static std::span<const SettingsSection> byTask();
    /// Pane ids of earlier versions and the panes that replaced them.
    struct Alias {
        std::string_view retired;
        std::string_view current;
    };
    /// The pane to show for `id`: a retired id is replaced once, then the first pane whose id
    /// equals it exactly; the first pane when none does. `sections` must not be empty.
    static const SettingsSection& resolve(std::string_view id, std::span<const SettingsSection> sections);
    static const SettingsSection& resolve(const QString& id, std::span<const SettingsSection> sections);
    static const SettingsSection& resolve(const char* id, std::span<const SettingsSection> sections)
    {
        return resolve(std::string_view(id), sections);
    }
};

/// Whether `block` has a counterpart on this desktop: the other system's tablet-as-a-screen
/// feature has none, so its block is neither shown nor found.
bool blockOnThisDesktop(SettingsBlock block);

} // namespace kovra::settings
