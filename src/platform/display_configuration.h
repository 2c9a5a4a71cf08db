// The machine's own screens as a configuration: the modes each output offers and shows, where it
// sits on the desktop, which outputs mirror another (on X11: outputs placed at the same origin),
// and changes staged and applied together. X11 speaks RandR to the server (Xorg switches modes,
// Xvfb has one fixed mode per screen); the sim keeps a scripted arrangement for tests. X11 has no
// change that the system undoes when this program exits: callers keep their own snapshot files.
#pragma once

#include "platform/screen_capture.h"

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

namespace kovra::platform {

/// One mode of an output. Sizes in points and pixels (one point is one pixel on X11).
struct ScreenMode {
    uint32_t id = 0; // unique among one output's modes
    int width = 0;
    int height = 0;
    int pixelWidth = 0;
    int pixelHeight = 0;
    double refreshRate = 0;
    bool usableForDesktop = true;
    bool operator==(const ScreenMode&) const = default;
};

/// Error codes of staging and applying (0 is success).
enum DisplayConfigError : int {
    displayConfigOk = 0,
    displayConfigFailure = 1000,
    displayConfigIllegalArgument = 1001
};

/// Changes gathered for one configuration; applied as a whole.
struct DisplayChange {
    std::vector<std::pair<uint32_t, uint32_t>> mirrors; // display -> master (0: mirror nothing)
    std::vector<std::pair<uint32_t, uint32_t>> modes; // display -> mode id
    std::vector<std::pair<uint32_t, std::pair<int, int>>> origins; // display -> (x, y)
    bool empty() const { return mirrors.empty() && modes.empty() && origins.empty(); }
};

/// Thread-safe; every read asks the server afresh.
class DisplayConfiguration {
public:
    virtual ~DisplayConfiguration() = default;
    virtual std::string backendName() const = 0;
    /// Displays connected to the machine (showing a picture or mirrored); nullopt when unreadable.
    virtual std::optional<std::vector<uint32_t>> onlineDisplays() = 0;
    /// Displays that show a picture (every online one on X11: a mirror shows one too).
    virtual std::optional<std::vector<uint32_t>> activeDisplays() = 0;
    virtual uint32_t mainDisplay() = 0;
    virtual std::optional<CaptureRect> bounds(uint32_t display) = 0;
    virtual std::vector<ScreenMode> modes(uint32_t display) = 0;
    virtual std::optional<ScreenMode> currentMode(uint32_t display) = 0;
    /// The display `display` mirrors; 0 when it mirrors none.
    virtual uint32_t mirrorOf(uint32_t display) = 0;
    /// Whether the display belongs to a mirror set (as master or mirror).
    virtual bool inMirrorSet(uint32_t display) = 0;
    /// A laptop's own panel (eDP, LVDS or DSI output).
    virtual bool builtIn(uint32_t display) = 0;
    /// The EDID manufacturer number; for a virtual display this program made, the vendor it was
    /// made with; 0 when unknown.
    virtual uint32_t vendor(uint32_t display) = 0;

    /// Whether a configuration can be begun now (the server is reachable).
    virtual bool canBegin() = 0;
    /// 0 when the step can be staged, else its error code.
    virtual int checkMirror(uint32_t display, uint32_t master) = 0;
    virtual int checkMode(uint32_t display, uint32_t modeId) = 0;
    virtual int checkOrigin(uint32_t display) = 0;
    /// Applies every staged step together; 0 on success.
    virtual int apply(const DisplayChange& change) = 0;
};

/// Begin, stage, cancel, complete: one configuration over the facility.
class DisplayTransaction {
public:
    /// nullopt when no configuration can be begun.
    static std::optional<DisplayTransaction> begin(std::shared_ptr<DisplayConfiguration> facility);
    int mirror(uint32_t display, uint32_t master);
    int mode(uint32_t display, uint32_t modeId);
    int origin(uint32_t display, int x, int y);
    void cancel() { change_ = {}; }
    int complete();

private:
    explicit DisplayTransaction(std::shared_ptr<DisplayConfiguration> facility)
        : facility_(std::move(facility))
    {
    }
    std::shared_ptr<DisplayConfiguration> facility_;
    DisplayChange change_;
};

enum class DisplayConfigurationBackend { automatic, x11, sim };

/// X11 when asked for or when automatic and the display opens with RandR, else the sim. nullptr
/// when X11 is asked for and it does not open. `displayName` empty means $DISPLAY.
std::shared_ptr<DisplayConfiguration> makeDisplayConfiguration(
    DisplayConfigurationBackend requested = DisplayConfigurationBackend::automatic,
    const std::string& displayName = {});

/// The sim: a scripted arrangement whose changes take at once (unless told to fail or to read back
/// another mode); every applied change is recorded.
class SimDisplayConfiguration final : public DisplayConfiguration {
public:
    struct Screen {
        uint32_t id = 0;
        std::vector<ScreenMode> modes;
        std::optional<uint32_t> current; // mode id; none: unreadable
        int x = 0;
        int y = 0;
        uint32_t master = 0;
        bool builtIn = false;
        uint32_t vendor = 0;
        bool online = true;
    };
    /// One 1920x1080 screen (id 1).
    SimDisplayConfiguration();
    std::string backendName() const override { return "sim"; }
    std::optional<std::vector<uint32_t>> onlineDisplays() override;
    std::optional<std::vector<uint32_t>> activeDisplays() override;
    uint32_t mainDisplay() override;
    std::optional<CaptureRect> bounds(uint32_t display) override;
    std::vector<ScreenMode> modes(uint32_t display) override;
    std::optional<ScreenMode> currentMode(uint32_t display) override;
    uint32_t mirrorOf(uint32_t display) override;
    bool inMirrorSet(uint32_t display) override;
    bool builtIn(uint32_t display) override;
    uint32_t vendor(uint32_t display) override;
    bool canBegin() override;
    int checkMirror(uint32_t display, uint32_t master) override;
    int checkMode(uint32_t display, uint32_t modeId) override;
    int checkOrigin(uint32_t display) override;
    int apply(const DisplayChange& change) override;

    void setScreens(std::vector<Screen> screens);
    std::vector<Screen> screens() const;
    /// Changes the mode as somebody else would (no record).
    void setCurrent(uint32_t display, std::optional<uint32_t> modeId);
    void setOnline(uint32_t display, bool online);
    void setListFails(bool fails);
    void setBeginFails(bool fails);
    /// Error code for staging any step of that display (0: none).
    void setStageError(uint32_t display, int error);
    void setCompleteError(int error);
    /// After applying mode `asked`, the display shows `shows` instead.
    void setReadBack(uint32_t asked, uint32_t shows);
    std::vector<DisplayChange> applied() const;

private:
    Screen* find(uint32_t display);
    mutable std::mutex lock_;
    std::vector<Screen> screens_;
    bool listFails_ = false;
    bool beginFails_ = false;
    int completeError_ = 0;
    std::map<uint32_t, int> stageErrors_;
    std::map<uint32_t, uint32_t> readBack_;
    std::vector<DisplayChange> applied_;
};

} // namespace kovra::platform
