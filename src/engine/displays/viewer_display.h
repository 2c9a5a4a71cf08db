// The virtual display shaped to one viewer: its plan (pixel size, 2x backing, refresh, zoom and
// the sentence saying why), the one display the engine has adopted through the app's provider,
// the mode guard that puts the machine's own screens back after a display is made or removed,
// the placement of an extra screen beside them, and the host's own desktop size. Display
// operations answer one sentence for the caller to log instead of logging themselves.
#pragma once

#include "platform/display_configuration.h"
#include "platform/virtual_displays.h"

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <utility>
#include <vector>

namespace kovra::platform {
class Defaults;
}

namespace kovra {

struct ScreenStreamerHooks;

struct ViewerDisplay {
    using Points = std::pair<int, int>; // width, height

    /// A virtual display to make for a viewer.
    struct Plan {
        int pixelW = 0;
        int pixelH = 0;
        bool hiDPI = false;
        int hz = 60;
        double zoom = 1.0;
        std::string reason;
        int pointW() const { return hiDPI ? pixelW / 2 : pixelW; }
        int pointH() const { return hiDPI ? pixelH / 2 : pixelH; }
        std::string sizeText() const { return std::to_string(pixelW) + "x" + std::to_string(pixelH); }
        bool operator==(const Plan&) const = default;
    };

    static constexpr int hiDPIMinPointW = 660;
    static constexpr int hiDPIMinPointH = 540;
    static constexpr int maxPixel = 7680;
    static constexpr double maxZoom = 4.0;
    static constexpr double zoomSteps[] = { 1.0, 1.5, 2.0, 3.0, 4.0 };
    static constexpr Points extendPointFloor { 320, 320 };
    static constexpr double macWindowShare = 0.75;
    static constexpr double nearHostShare = 0.8;
    static constexpr double laptopFloorSlack = 1.0;

    // ---- planning (pure) ----
    /// The plan of a viewer's ask; none when a side lies outside 320..15360 pixels.
    static std::optional<Plan> plan(int64_t pixelW, int64_t pixelH, double scale, std::optional<int64_t> hz,
        std::optional<double> zoom, std::optional<Points> pointFloor);
    /// An extra screen's plan: no zoom, the extend floor.
    static std::optional<Plan> extendPlan(
        int64_t pixelW, int64_t pixelH, double scale, std::optional<int64_t> hz);
    /// The zoom step used for a zoom (rounded up to the ladder, at most 4).
    static double zoomStep(std::optional<double> zoom);
    /// The smallest same-shape point size backed at 2x (at least 660x540); none when no raise is
    /// needed or the raise passes 3840 points.
    static std::optional<Points> hiDPIRaise(int pointW, int pointH);
    /// The plan reshaped for a viewer on another Mac so this machine keeps its own desktop size.
    static Plan hostSized(const Plan& plan, Points hostPoints, bool floorAtHost);

    // ---- the adopted display ----
    enum class HomeRestore { unchanged, changed, failed };
    enum class ReleaseAction { nothing, keep, destroy };
    /// The app's virtual-display backend.
    struct Provider {
        /// Makes (or resizes its one live display to) that shape; the display id, 0 when none.
        std::function<uint32_t(
            uint32_t pixelW, uint32_t pixelH, uint32_t hz, bool hiDPI, const std::string& name)>
            create;
        std::function<void()> destroy;
        std::function<uint32_t()> current;
        std::function<std::string()> note;
        std::function<bool()> hasRealScreen;
        std::function<bool()> permanent = [] { return false; };
        std::function<void(uint32_t, uint32_t, uint32_t, bool)> rememberHome
            = [](uint32_t, uint32_t, uint32_t, bool) {};
        std::function<HomeRestore()> restoreHome = [] { return HomeRestore::unchanged; };
    };
    /// A provider over a virtual-display facility: one live display, replaced on each make.
    static Provider providerOver(std::shared_ptr<platform::VirtualDisplays> facility);
    static void setProvider(std::optional<Provider> provider);
    static std::optional<Provider> provider();
    static uint32_t activeID();
    static std::optional<Plan> activePlan();
    static std::string lastNote();
    static bool isPermanent();
    /// Makes the plan's display through the provider and adopts it; its id, 0 on failure (the
    /// earlier adopted display, if any, then stays).
    static uint32_t adopt(const Plan& plan, const std::string& name = {});
    /// The adopted display was made from this very plan and is still the provider's live one.
    static bool alreadySatisfies(const Plan& plan);
    /// Re-adopts the plan when `id` is the adopted display and it left the online list.
    static uint32_t rebuildIfGone(uint32_t id);
    /// Gives a capture's own-screen hooks left empty the adopted display: its id, the provider's
    /// live one and the rebuild of a display that went.
    static void captureHooks(ScreenStreamerHooks& hooks);
    /// Lets the adopted display go: destroyed, or kept when it is the permanent screen.
    static void release();
    static ReleaseAction releaseAction(uint32_t activeID, bool permanent);
    static const std::set<uint32_t>& kovraVendorIDs();
    /// One of this app's own virtual displays (the adopted one, or a non-panel of our vendor).
    static bool isKovraDisplay(uint32_t id);

    /// The machine's own screens (default: made on first use for $DISPLAY, the sim without X).
    static void useConfiguration(std::shared_ptr<platform::DisplayConfiguration> configuration);
    static std::shared_ptr<platform::DisplayConfiguration> configuration();

    // ---- mode guard ----
    struct ModeSnapshot {
        std::map<uint32_t, platform::ScreenMode> modes;
        std::map<uint32_t, uint32_t> masters; // display -> the display it mirrored
        bool operator==(const ModeSnapshot&) const = default;
    };
    struct Drift {
        std::vector<uint32_t> moved;
        std::vector<uint32_t> unreadable;
        bool operator==(const Drift&) const = default;
    };
    /// Modes and mirror masters of the online displays but `excluding` and the adopted one.
    static ModeSnapshot snapshotModes(uint32_t excluding);
    static Drift drift(const ModeSnapshot& snapshot);
    /// Mirrors then modes in one configuration; none on success, else the first failure's sentence.
    static std::optional<std::string> configure(const std::vector<std::pair<uint32_t, uint32_t>>& mirrors,
        const std::vector<std::pair<uint32_t, platform::ScreenMode>>& modes);
    /// Compares, puts back what moved and checks again; the sentence to log, "" when nothing moved.
    static std::string restoreModes(const ModeSnapshot& snapshot, const std::string& step);
    /// "3024x1964px/1512x982pt@120.00Hz".
    static std::string describe(const platform::ScreenMode& mode);

    // ---- extend placement ----
    struct Point {
        double x = 0, y = 0;
        bool operator==(const Point&) const = default;
    };
    /// Places extra screen `id` flush beside the machine's displays; the sentence to log.
    static std::string placeExtend(uint32_t id, bool force);
    static bool extendNeedsPlacement(
        const platform::CaptureRect& r, const std::vector<platform::CaptureRect>& others);
    static Point extendOrigin(const platform::CaptureRect& main,
        const std::vector<platform::CaptureRect>& others, Points size, bool onLeft);
    static std::optional<platform::CaptureRect> extendLastBounds();

    // ---- the host's own desktop size ----
    static constexpr const char* hostPointsKey = "kovra.hostOwnPoints";
    static constexpr const char* builtinPointsKey = "kovra.hostBuiltinPoints";
    static constexpr Points fallbackHostPoints { 1920, 1080 };
    struct Own {
        Points points;
        bool remember = false;
        bool operator==(const Own&) const = default;
    };
    /// This machine's own desktop size in points, from the live main display while it is a real
    /// one (remembered then), else what was remembered, else 1920x1080.
    static Points hostOwnPoints(const platform::Defaults& defaults);
    static Own ownPoints(std::optional<Points> live, bool liveIsKovra, bool liveIsStandIn, bool laptop,
        const std::optional<std::string>& builtin, const std::optional<std::string>& remembered);
    /// A remembered "<w>x<h>" of at least 640x400; none otherwise.
    static std::optional<Points> parsePoints(const std::optional<std::string>& text);
    /// The system's own substitute display (EDID vendor "unkn" with model "virt").
    static bool isSystemStandIn(uint32_t id);
    /// A battery or a built-in panel (read once).
    static bool hostIsLaptop();
};

} // namespace kovra
