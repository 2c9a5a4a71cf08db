// The picture settings every viewer of the shared capture shares — window sizes, explicit long
// edge, crop and pointer owners, frame rate, chroma, congestion ceiling — and the decisions on
// each viewer request. No I/O: the streamer keeps one PictureControls under its crop lock, calls
// these methods, and afterwards (unlocked) logs the returned lines and re-applies the stream
// configuration when an outcome says so. Also the bounds on numbers that come from viewers.
#pragma once

#include "engine/streamer/capture_resolution.h"
#include "engine/streamer/congestion_cap.h"
#include "engine/streamer/crop_fit.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

/// Bounds on picture numbers a viewer sends: non-finite values are refused (nullopt), never
/// converted to integers; the rest are rounded and clamped.
namespace ViewerRequests {
inline constexpr int minFrameRate = 1;
inline constexpr int maxFrameRate = 120;
/// Longest edge accepted when the caller knows no display limit.
inline constexpr int64_t maxEdge = 16384;
/// A frame-rate target: 0 stays 0 (the viewer withdraws its rate), others clamp to 1…120.
std::optional<int> frameRate(double target);
/// The capture edge for a viewer window of pxW × pxH at `zoom` (absent or below 1: 1): the long
/// side times zoom, rounded up, at most `displayLimit` (≤ 0: maxEdge). nullopt when a side is
/// missing, not above 0 or not finite, or zoom is not finite.
std::optional<int> viewSizeEdge(
    std::optional<double> pxW, std::optional<double> pxH, std::optional<double> zoom, int64_t displayLimit);
/// An explicit long edge ("quality" maxDim or cropDim): ≤ 0 → 0 (no request), else at most
/// `displayLimit` (≤ 0: maxEdge). nullopt when not finite.
std::optional<int> longEdge(double value, int64_t displayLimit);
} // namespace ViewerRequests

class PictureControls {
public:
    inline static constexpr int frameRateCeiling = 60;

    // --- display facts (set by each stream start)
    void setDisplay(double pointW, double pointH, double pointPixelScale);
    /// The stream started over its full frame of `baseOut` pixels: crop back to full, no owner.
    void resetCropGeometry(double pointW, double pointH, PixelSize baseOut);

    // --- viewer sizes and the fit
    /// Records a viewer's window edge; true when a refit should be (re)scheduled. An empty
    /// identity or an edge ≤ 0 changes nothing; the same size again keeps a pending refit.
    bool noteViewerSize(const std::string& id, int64_t longEdge);
    void viewerSeatMoved(const std::string& from, const std::string& to);
    struct LeftOutcome {
        bool restorePointer = false; // call setShowsCursor(true, no owner)
        bool resetCrop = false; // call setCrop(full frame, v 0, no owner)
        std::vector<std::string> lines;
    };
    LeftOutcome viewerLeft(const std::string& id);
    std::vector<int64_t> viewerNeedValues() const;
    int64_t nativeLongEdge() const;
    /// The refit with `fit` = currentFit(0, …): nullopt when nothing more is to be done, else the
    /// line to log before calling setQuality(0, 0).
    std::optional<std::string> refit(const std::string& reason, const CaptureResolution::Fit& fit);
    struct QualityOutcome {
        bool changed = false;
        std::optional<PixelSize> baseOutputSize; // set: store done; re-apply the crop and log `line`
        std::string line;
    };
    /// setQuality with `fit` = currentFit(max(maxDim, 0)…) worked out by the caller.
    QualityOutcome setQuality(int maxDim, int cropLongEdge, const CaptureResolution::Fit& fit);
    std::string fitTag() const { return CropFit::fitTag(fitReason_); }

    // --- pointer
    struct CursorOutcome {
        bool apply = false;
        std::string line;
    };
    CursorOutcome setShowsCursor(bool show, const std::optional<std::string>& owner);

    // --- crop ownership (the crop itself is applied through the streamer's newest-wins path)
    struct CropRequest {
        NormalizedRect rect;
        bool isFull = true;
    };
    /// Normalises a crop request and records its owner (none for the full frame).
    CropRequest noteCropRequest(
        const std::optional<NormalizedRect>& rect, const std::optional<std::string>& owner);
    /// Whether another device watching must clear the crop (an owner, or a crop in force).
    bool companyNeedsFullFrame() const;
    /// The platform accepted `crop`: it is now what viewers see.
    void noteCropInForce(const NormalizedRect& crop) { appliedCrop_ = crop; }

    // --- settings a stream start reads (before any viewer asks)
    void setCaptureRate(int fps) { maxFPS_ = fps; }
    void setMaxDimension(int pixels) { maxDimension_ = pixels; }

    // --- frame rate, chroma, congestion
    struct RateOutcome {
        bool changed = false;
        int rate = 0;
        std::string line;
    };
    RateOutcome setFPS(int req);
    struct CeilingOutcome {
        bool changed = false;
        bool rateMoved = false;
        int rate = 0;
        int requestedMaxDim = 0; // call setQuality(requestedMaxDim, 0) when changed
    };
    /// A new combined congestion ceiling (CongestionCap::combine of the legs' reports).
    CeilingOutcome setCongestionCeiling(const CongestionCap::Ceiling& ceiling);

    // --- reads
    int maxFPS() const { return maxFPS_; }
    int maxDimension() const { return maxDimension_; }
    int requestedMaxDim() const { return requestedMaxDim_; }
    int maxCropLongEdge() const { return maxCropLongEdge_; }
    int cropCap() const { return CropFit::cropCap(congestion_.longEdge, maxCropLongEdge_); }
    CongestionCap::Ceiling congestionCeiling() const { return congestion_; }
    const std::string& fitReason() const { return fitReason_; }
    bool wantsCursor() const { return wantsCursor_; }
    const std::optional<std::string>& cropOwner() const { return cropOwner_; }
    const std::optional<std::string>& cursorOwner() const { return cursorOwner_; }
    const NormalizedRect& appliedCrop() const { return appliedCrop_; }
    PixelSize baseOutputSize() const { return baseOutputSize_; }
    CaptureRate rate() const { return rate_; }
    double pointW() const { return pointW_; }
    double pointH() const { return pointH_; }
    double pointPixelScale() const { return scale_; }

private:
    std::map<std::string, int64_t> viewerNeeds_;
    int requestedMaxDim_ = 0;
    int maxDimension_ = 0;
    std::string fitReason_ = "native";
    CongestionCap::Ceiling congestion_;
    int maxCropLongEdge_ = CropFit::defaultMaxCropLongEdge;
    double pointW_ = 0;
    double pointH_ = 0;
    double scale_ = 1.0;
    PixelSize baseOutputSize_;
    NormalizedRect appliedCrop_ = CropFit::unitRect();
    std::optional<std::string> cropOwner_;
    bool wantsCursor_ = true;
    std::optional<std::string> cursorOwner_;
    CaptureRate rate_;
    std::optional<int> configuredFPS_;
    int maxFPS_ = frameRateCeiling;
};

} // namespace kovra
