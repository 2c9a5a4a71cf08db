#include "engine/streamer/picture_controls.h"

#include <algorithm>
#include <cmath>

namespace kovra {

std::optional<int> ViewerRequests::frameRate(double target)
{
    if (!std::isfinite(target))
        return std::nullopt;
    if (target == 0)
        return 0;
    return int(clampRounded(target, minFrameRate, maxFrameRate, minFrameRate));
}

namespace {

int64_t edgeLimit(int64_t displayLimit)
{
    return displayLimit > 0 ? std::min(displayLimit, ViewerRequests::maxEdge) : ViewerRequests::maxEdge;
}

} // namespace

std::optional<int> ViewerRequests::viewSizeEdge(
    std::optional<double> pxW, std::optional<double> pxH, std::optional<double> zoom, int64_t displayLimit)
{
    if (!pxW || !pxH || !std::isfinite(*pxW) || !std::isfinite(*pxH) || !(*pxW > 0) || !(*pxH > 0))
        return std::nullopt;
    const double z = zoom ? *zoom : 1.0;
    if (!std::isfinite(z))
        return std::nullopt;
    const double edge = std::ceil(std::max(*pxW, *pxH) * std::max(z, 1.0));
    return int(clampRounded(edge, 1, edgeLimit(displayLimit), 1));
}

std::optional<int> ViewerRequests::longEdge(double value, int64_t displayLimit)
{
    if (!std::isfinite(value))
        return std::nullopt;
    if (value <= 0)
        return 0;
    return int(clampRounded(value, 1, edgeLimit(displayLimit), 1));
}

void PictureControls::setDisplay(double pointW, double pointH, double pointPixelScale)
{
    pointW_ = pointW;
    pointH_ = pointH;
    scale_ = pointPixelScale;
}

void PictureControls::resetCropGeometry(double pointW, double pointH, PixelSize baseOut)
{
    appliedCrop_ = CropFit::unitRect();
    cropOwner_.reset();
    pointW_ = pointW;
    pointH_ = pointH;
    baseOutputSize_ = baseOut;
}

bool PictureControls::noteViewerSize(const std::string& id, int64_t longEdge)
{
    if (id.empty() || longEdge <= 0)
        return false;
    const auto it = viewerNeeds_.find(id);
    const bool same = it != viewerNeeds_.end() && it->second == longEdge;
    viewerNeeds_[id] = longEdge;
    return !same;
}

void PictureControls::viewerSeatMoved(const std::string& from, const std::string& to)
{
    viewerNeeds_.erase(from);
    if (cropOwner_ == from)
        cropOwner_ = to;
    if (cursorOwner_ == from)
        cursorOwner_ = to;
}

PictureControls::LeftOutcome PictureControls::viewerLeft(const std::string& id)
{
    LeftOutcome out;
    viewerNeeds_.erase(id);
    if (cropOwner_ == id) {
        cropOwner_.reset();
        out.resetCrop = true;
    }
    if (cursorOwner_ == id) {
        out.restorePointer = !wantsCursor_;
        cursorOwner_.reset();
    }
    if (out.restorePointer)
        out.lines.push_back("cursor owner " + id + " left → restoring the host pointer");
    if (out.resetCrop)
        out.lines.push_back("crop owner " + id + " left → restoring full frame");
    return out;
}

std::vector<int64_t> PictureControls::viewerNeedValues() const
{
    std::vector<int64_t> values;
    values.reserve(viewerNeeds_.size());
    for (const auto& [id, edge] : viewerNeeds_)
        values.push_back(edge);
    return values;
}

int64_t PictureControls::nativeLongEdge() const
{
    return CropFit::nativeLongEdge(pointW_, pointH_, scale_);
}

std::optional<std::string> PictureControls::refit(
    const std::string& reason, const CaptureResolution::Fit& fit)
{
    if (requestedMaxDim_ != 0)
        return std::nullopt;
    const int c = congestion_.longEdge;
    const int target = c < 1 ? fit.maxDim : CongestionCap::ceiling(fit.maxDim, c);
    if (target == maxDimension_) {
        fitReason_ = fit.reason;
        return std::nullopt;
    }
    return "quality: refit on " + reason + " → " + fit.reason;
}

PictureControls::QualityOutcome PictureControls::setQuality(
    int maxDim, int cropLongEdge, const CaptureResolution::Fit& fit)
{
    QualityOutcome out;
    requestedMaxDim_ = maxDim < 1 ? 0 : maxDim;
    fitReason_ = fit.reason;
    const int c = congestion_.longEdge;
    const int eff = c < 1 ? fit.maxDim : CongestionCap::ceiling(fit.maxDim, c);
    if (eff != fit.maxDim)
        fitReason_ = "congestion cap " + std::to_string(c) + " over " + fit.reason;
    const int oldCropEdge = CropFit::cropCap(c, maxCropLongEdge_);
    if (cropLongEdge > 0)
        maxCropLongEdge_ = cropLongEdge;
    out.changed = maxDimension_ != eff || oldCropEdge != CropFit::cropCap(c, maxCropLongEdge_);
    maxDimension_ = eff;
    if (!out.changed)
        return out;
    const auto base = CropFit::fullFrameSize(pointW_, pointH_, scale_, maxDimension_);
    if (!base)
        return out; // no display yet: the request and ceilings stay for the next call
    baseOutputSize_ = *base;
    out.baseOutputSize = *base;
    out.line = "quality: maxDim=" + std::to_string(maxDim)
        + " cropLongEdge=" + std::to_string(maxCropLongEdge_) + " → base " + std::to_string(base->w) + "x"
        + std::to_string(base->h) + " [" + fitReason_ + "]";
    return out;
}

PictureControls::CursorOutcome PictureControls::setShowsCursor(
    bool show, const std::optional<std::string>& owner)
{
    if (show)
        cursorOwner_.reset();
    else if (owner)
        cursorOwner_ = owner;
    if (show == wantsCursor_)
        return {};
    wantsCursor_ = show;
    std::string line = std::string("showsCursor → ") + (show ? "true" : "false");
    if (!show && owner)
        line += " (hidden by " + *owner + ")";
    return { true, line };
}

PictureControls::CropRequest PictureControls::noteCropRequest(
    const std::optional<NormalizedRect>& rect, const std::optional<std::string>& owner)
{
    const NormalizedRect norm = rect ? CropFit::normalizedCrop(*rect) : CropFit::unitRect();
    const bool full = CropFit::isFullFrame(norm);
    cropOwner_ = full ? std::nullopt : owner;
    return { norm, full };
}

bool PictureControls::companyNeedsFullFrame() const
{
    return cropOwner_.has_value() || !CropFit::isFullFrame(appliedCrop_);
}

PictureControls::RateOutcome PictureControls::setFPS(int req)
{
    if (!configuredFPS_)
        configuredFPS_ = maxFPS_;
    const int base = *configuredFPS_;
    const int clamped = std::min(std::max(req, 1), frameRateCeiling);
    rate_.requested = req != 0 ? clamped : 0;
    const int old = maxFPS_;
    const int f = req != 0 ? clamped : std::max(base, 1);
    const int next = CongestionCap::ceilingFPS(f, congestion_.fps);
    maxFPS_ = next;
    std::string line = "fps: requested=" + std::to_string(req)
        + " applied=" + (req != 0 ? std::to_string(clamped) : std::string("configured")) + " → capturing at "
        + std::to_string(next) + " fps";
    if (next == old)
        line += " (unchanged)";
    return { next != old, next, line };
}

PictureControls::CeilingOutcome PictureControls::setCongestionCeiling(const CongestionCap::Ceiling& ceiling)
{
    CeilingOutcome out;
    out.changed = !(ceiling == congestion_);
    congestion_ = ceiling;
    if (out.changed && !configuredFPS_)
        configuredFPS_ = maxFPS_;
    const int base = configuredFPS_ ? *configuredFPS_ : maxFPS_;
    const int target
        = CongestionCap::ceilingFPS(rate_.requested != 0 ? rate_.requested : std::max(base, 1), ceiling.fps);
    if (out.changed && target != maxFPS_) {
        maxFPS_ = target;
        out.rateMoved = true;
    }
    out.rate = target;
    out.requestedMaxDim = requestedMaxDim_;
    return out;
}

} // namespace kovra
