#include "app/ui/session/quality_steering.h"

#include "app/viewer/connect/network_change_signal.h"
#include "app/viewer/support/json_fields.h"

#include <charconv>
#include <climits>

namespace kovra::ui {

StreamTier streamTier(std::string_view tierId)
{
    if (tierId == "fast")
        return { 1280, 1024, false };
    if (tierId == "balanced")
        return { 1920, 1600, true };
    return { 0, 8192, true };
}

namespace steering_text {
namespace {
const char* boolText(bool on)
{
    return on ? "true" : "false";
}
} // namespace
std::string quality(int maxDim, int cropDim)
{
    return R"({"t":"quality","maxDim":)" + std::to_string(maxDim) + R"(,"cropDim":)" + std::to_string(cropDim)
        + "}";
}
std::string fps(int target)
{
    return R"({"t":"fps","target":)" + std::to_string(target) + "}";
}
std::string chroma444(bool on)
{
    return std::string(R"({"t":"chroma444","on":)") + boolText(on) + "}";
}
std::string budget(int mbps)
{
    return R"({"t":"budget","mbps":)" + std::to_string(mbps) + "}";
}
std::string constantFps(bool on)
{
    return std::string(R"({"t":"constantFps","on":)") + boolText(on) + "}";
}
} // namespace steering_text

std::optional<int> tierFpsOverride(std::string_view text)
{
    std::string_view digits = text;
    bool negative = false;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) {
        negative = digits.front() == '-';
        digits.remove_prefix(1);
    }
    if (digits.empty() || digits.size() > 9
        || digits.find_first_not_of("0123456789") != std::string_view::npos)
        return std::nullopt;
    int value = 0;
    std::from_chars(digits.data(), digits.data() + digits.size(), value);
    if (negative)
        value = -value;
    if (value < 0 || value > 240)
        return std::nullopt;
    return value;
}

QualitySteering::QualitySteering(std::optional<std::string> deviceId, std::string name, Stores stores,
    viewer::control::ControlTimers& timers, Ports ports)
    : deviceId_(std::move(deviceId))
    , name_(std::move(name))
    , stores_(stores)
    , timers_(timers)
    , ports_(std::move(ports))
{
}

QualitySteering::~QualitySteering()
{
    finish();
}

void QualitySteering::log(const std::string& line) const
{
    if (ports_.log)
        ports_.log(line);
}

void QualitySteering::schedule(double seconds, std::function<void()> pass)
{
    auto id = std::make_shared<viewer::control::ControlTimers::Id>(0);
    *id = timers_.after(seconds, [this, token = std::weak_ptr<int>(alive_), id] {
        if (token.expired())
            return;
        auto it = pending_.find(*id);
        if (it == pending_.end())
            return;
        auto run = std::move(it->second);
        pending_.erase(it);
        run();
    });
    pending_.emplace(*id, std::move(pass));
}

void QualitySteering::finish()
{
    // The passes still due follow at once, in the order they were due.
    for (int guard = 0; guard < 64 && !pending_.empty(); ++guard) {
        auto it = pending_.begin();
        timers_.cancel(it->first);
        auto run = std::move(it->second);
        pending_.erase(it);
        run();
    }
    alive_.reset();
}

int QualitySteering::effectiveBudget(bool* meteredDefault) const
{
    const std::string device = deviceId_.value_or("");
    const int stored = stores_.budget.resolve(device);
    const bool metered = ports_.metered && ports_.metered();
    const int effective = MeteredBudget::effectiveMbps(device, stored, metered);
    if (meteredDefault)
        *meteredDefault = stored <= 0 && effective != stored;
    return effective;
}

void QualitySteering::sendTier(const std::string& tier, const std::string& deviceId)
{
    const StreamTier t = streamTier(tier);
    ports_.inject(steering_text::quality(t.maxDim, t.cropDim));
    ports_.inject(steering_text::fps(0));
    ports_.inject(steering_text::chroma444(t.chroma444));
    if (ports_.frontDeviceId && ports_.frontDeviceId() == std::optional<std::string>(deviceId)
        && ports_.setFrontQuality)
        ports_.setFrontQuality(tier);
}

void QualitySteering::reapplyRememberedQuality(const std::string& why)
{
    if (!hasDevice())
        return;
    const std::string tier = stores_.quality.resolve(*deviceId_);
    const StreamTier t = streamTier(tier);
    int fps = 0;
    bool overridden = false;
    if (const auto text = ports_.environment ? ports_.environment("KOVRA_TIER_FPS") : std::nullopt) {
        if (const auto value = tierFpsOverride(*text)) {
            fps = *value;
            overridden = true;
        } else {
            log("viewer: KOVRA_TIER_FPS='" + *text + "' rejected (want 0...240); tier frame rate unchanged");
        }
    }
    bool meteredDefault = false;
    const int budget = effectiveBudget(&meteredDefault);
    const bool constant = stores_.constantFps.resolve(*deviceId_);
    log("viewer: quality re-applied on " + why + " → " + tier + " (maxDim " + std::to_string(t.maxDim)
        + ", fps " + (fps == 0 ? std::string("host default") : std::to_string(fps))
        + (overridden ? " [KOVRA_TIER_FPS override applied]" : "") + ", chroma444 "
        + (t.chroma444 ? "true" : "false") + ", budget "
        + (budget == 0 ? std::string("host default") : std::to_string(budget) + " Mbps")
        + (meteredDefault ? " (metered network)" : "") + ") for " + name_);
    const auto pass = [this, t, fps, constant] {
        ports_.inject(steering_text::quality(t.maxDim, t.cropDim));
        ports_.inject(steering_text::fps(fps));
        ports_.inject(steering_text::chroma444(t.chroma444));
        ports_.inject(steering_text::budget(effectiveBudget()));
        if (ports_.reportViewSizeNow)
            ports_.reportViewSizeNow();
        ports_.inject(steering_text::constantFps(constant));
    };
    for (const double at : { 0.1, 3.1, 12.1 })
        schedule(at, pass);
}

void QualitySteering::reapplyBudget(const std::string& why)
{
    if (!hasDevice())
        return;
    const auto pass = [this, why](bool first) {
        bool meteredDefault = false;
        const int budget = effectiveBudget(&meteredDefault);
        if (first)
            log("metered: budget re-asked on " + why + " → "
                + (budget == 0 ? std::string("host default") : std::to_string(budget) + " Mbps")
                + (meteredDefault ? " (metered cap)" : "") + " for " + name_);
        ports_.inject(steering_text::budget(budget));
    };
    pass(true);
    schedule(3.0, [pass] { pass(false); });
    schedule(9.0, [pass] { pass(false); });
}

void QualitySteering::roadStep(const std::string& step, const std::string& why)
{
    if (!hasDevice())
        return;
    const std::string& device = *deviceId_;
    const std::string current = stores_.quality.resolve(device);
    if (step == "down") {
        if (current == "fast") {
            log("roadlink: " + name_ + " is already on Low Bandwidth (" + why + "); nothing to step");
            return;
        }
        const std::string target = current == "balanced" ? "fast" : "balanced";
        const std::string before = stores_.quality.roadBefore(device).value_or(current);
        stores_.quality.roadStepDown(device, current);
        sendTier(target, device);
        log("roadlink: stepped " + name_ + " down to " + target + " (" + why + "); back to " + before
            + " after 3 clean minutes");
    } else if (step == "up") {
        const auto before = stores_.quality.roadBefore(device);
        if (!before)
            return;
        stores_.quality.clearRoad(device);
        if (current == "fast" || current == "balanced") {
            stores_.quality.set(*before, device);
            sendTier(*before, device);
            log("roadlink: link clean for 3 minutes; " + name_ + " back to " + *before);
        } else {
            log("roadlink: link clean, but " + name_ + "'s tier is " + current + " by hand; leaving it");
        }
    }
}

void QualitySteering::autoQualityStep(const nlohmann::json& info)
{
    if (!hasDevice() || stores_.quality.resolve(*deviceId_) != "autoSharp" || !info.is_object())
        return;
    // Whole numbers only: a rung value with a fraction is a mistyped step, ignored whole.
    const auto integer = [&](const char* key) -> std::optional<int> {
        const auto it = info.find(key);
        if (it == info.end() || !it->is_number_integer())
            return std::nullopt;
        const auto value = json_fields::intFieldIn(info, key, INT32_MIN, INT32_MAX);
        return value ? std::optional<int>(static_cast<int>(*value)) : std::nullopt;
    };
    const auto maxDim = integer("maxDim");
    const auto cropDim = integer("cropDim");
    const auto fps = integer("fps");
    const auto chroma = json_fields::boolField(info, "chroma444");
    const auto rung = json_fields::stringField(info, "rung");
    if (!maxDim || !cropDim || !fps || !chroma || !rung)
        return;
    ports_.inject(steering_text::quality(*maxDim, *cropDim));
    ports_.inject(steering_text::fps(*fps));
    ports_.inject(steering_text::chroma444(*chroma));
    if (ports_.frontDeviceId && ports_.frontDeviceId() == deviceId_ && ports_.setFrontAutoRung)
        ports_.setFrontAutoRung(*rung);
}

} // namespace kovra::ui
