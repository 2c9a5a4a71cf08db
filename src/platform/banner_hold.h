// Holding this desktop's notification banners back for a while, with what its notification server
// offers: the server's own inhibit call (KDE Plasma), dunst's pause, or GNOME's "show-banners"
// setting. Whatever was changed is put back exactly as it was, and is remembered in a small state
// file until then, so that a run that died leaves it to the next start to put back.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>

namespace kovra::platform {

class DesktopSettings;

class BannerHold {
public:
    enum class Means { none, serverInhibit, dunstPause, gnomeShowBanners };
    struct Offer {
        Means means = Means::none;
        /// With `none`: why banners cannot be held here (for the person).
        std::string reason;
    };
    /// `busAddress`: the session bus when empty. `settings`: the desktop's own when null.
    BannerHold(std::filesystem::path stateFile, std::string busAddress = {},
        std::shared_ptr<DesktopSettings> settings = nullptr);
    ~BannerHold();
    BannerHold(const BannerHold&) = delete;
    BannerHold& operator=(const BannerHold&) = delete;

    /// What this desktop offers now (asks the notification server; never starts one).
    Offer offer();
    /// Holds the banners; false with `error` set when nothing could be held. Holding twice is one
    /// hold. Banners the person already silenced count as held, and are left silenced at release.
    bool hold(std::string& error);
    /// Puts back what hold changed; nothing when not holding.
    void release();
    bool holding() const;
    /// Puts back what a run that died while holding left changed, as its state file says; a line
    /// for the diagnostics log when there was something, else none.
    std::optional<std::string> restoreLeftover();

    /// The state file beside the app's other files.
    static std::filesystem::path defaultStateFile();

private:
    struct State;
    std::unique_ptr<State> state_;
};

} // namespace kovra::platform
