// How a session screen steers its device's stream: quality tiers, the remembered quality and
// budget re-sent in passes after a connect, rejoin or Reconnect, the road-link steps and the
// automatic quality rungs. Every message goes out through the screen's inject path. Main thread.
#pragma once

#include "app/viewer/control/control_timers.h"
#include "app/viewer/picture/quality_stores.h"

#include <nlohmann/json.hpp>

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace kovra::ui {

/// Picture limits of one tier: "fast" 1280/1024/false, "balanced" 1920/1600/true, any other
/// 0/8192/true.
struct StreamTier {
    int maxDim = 0;
    int cropDim = 8192;
    bool chroma444 = true;
    bool operator==(const StreamTier&) const = default;
};
StreamTier streamTier(std::string_view tierId);

/// The compact control texts ({"t":"quality","maxDim":M,"cropDim":C} …).
namespace steering_text {
std::string quality(int maxDim, int cropDim);
std::string fps(int target);
std::string chroma444(bool on);
std::string budget(int mbps);
std::string constantFps(bool on);
} // namespace steering_text

/// KOVRA_TIER_FPS read as a decimal integer in 0…240 (optional sign); nullopt otherwise.
std::optional<int> tierFpsOverride(std::string_view text);

class QualitySteering {
public:
    struct Ports {
        std::function<void(const std::string&)> inject;
        /// An immediate view-size report of the screen.
        std::function<void()> reportViewSizeNow;
        /// The front session's device id, and its quality and automatic-rung fields.
        std::function<std::optional<std::string>()> frontDeviceId;
        std::function<void(const std::string&)> setFrontQuality;
        std::function<void(const std::string&)> setFrontAutoRung;
        std::function<bool()> metered;
        std::function<std::optional<std::string>(const char*)> environment;
        std::function<void(const std::string&)> log;
    };
    struct Stores {
        const viewer::QualityStore& quality;
        const viewer::BudgetStore& budget;
        const viewer::ConstantFPSStore& constantFps;
    };

    QualitySteering(std::optional<std::string> deviceId, std::string name, Stores stores,
        viewer::control::ControlTimers& timers, Ports ports);
    /// Runs finish().
    ~QualitySteering();
    QualitySteering(const QualitySteering&) = delete;
    QualitySteering& operator=(const QualitySteering&) = delete;

    void sendTier(const std::string& tier, const std::string& deviceId);
    /// Three passes at about 0.1, 3.1 and 12.1 s: quality, fps, chroma444, budget, view size,
    /// constantFps.
    void reapplyRememberedQuality(const std::string& why);
    /// The budget again at 0, 3 and 9 s.
    void reapplyBudget(const std::string& why);
    void roadStep(const std::string& step, const std::string& why);
    void autoQualityStep(const nlohmann::json& info);
    /// The device's budget with the metered ceiling applied; `meteredDefault` tells which.
    int effectiveBudget(bool* meteredDefault = nullptr) const;

    /// The screen goes away: the passes still due go out at once, while the inject path still
    /// exists, and none runs later. Idempotent.
    void finish();
    /// Passes not yet sent.
    size_t pendingPasses() const { return pending_.size(); }

private:
    bool hasDevice() const { return deviceId_ && !deviceId_->empty(); }
    void log(const std::string& line) const;
    void schedule(double seconds, std::function<void()> pass);

    std::optional<std::string> deviceId_;
    std::string name_;
    Stores stores_;
    viewer::control::ControlTimers& timers_;
    Ports ports_;
    // Timers hold this token weakly: once the steering is gone they find it expired and skip.
    std::shared_ptr<int> alive_ = std::make_shared<int>(0);
    std::map<viewer::control::ControlTimers::Id, std::function<void()>> pending_;
};

} // namespace kovra::ui
