// Crop and fit decisions of the shared capture: normalising a viewer's crop, the full-frame test,
// the pixel size a crop or the full frame gets under the long-edge ceilings, the automatic fit,
// and newest-wins bookkeeping that keeps what was asked of the platform apart from what it
// accepted. Pure; the streamer holds the state under its own lock.
#pragma once

#include "engine/streamer/capture_resolution.h"
#include "engine/streamer/policy_support.h"
#include "platform/screen_capture.h"

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

namespace kovra {

using NormalizedRect = platform::CaptureRect; // fractions of the display, 0…1

struct PixelSize {
    int w = 0;
    int h = 0;
    bool operator==(const PixelSize&) const = default;
};

namespace CropFit {
inline constexpr double minCropSide = 0.04;
inline constexpr int defaultMaxCropLongEdge = 1920;
inline constexpr double cropDelaySeconds = 0.06;
inline constexpr double echoBackstopSeconds = 0.3;
inline constexpr double refitDelaySeconds = 0.5;

NormalizedRect unitRect();
/// Sides clamped to 0.04…1, origin into 0…1 − side; anything not finite gives the full frame.
NormalizedRect normalizedCrop(const NormalizedRect& rect);
/// Width and height ≥ 0.999, origin ≤ 0.001.
bool isFullFrame(const NormalizedRect& rect);
/// The long edge a crop may have: the congestion ceiling when it is lower, else the crop ceiling.
int cropCap(int congestionLongEdge, int maxCropLongEdge);
/// A pixel edge: rounded half away from zero, below 3 → 2, lowest bit cleared. Not finite → 2.
int evenEdge(double pixels);
/// Output size of the full frame for a display of `pointW` × `pointH` points (truncated to whole
/// points) at `scale` (raised to 1) under a long-edge ceiling (0: none); nullopt without a display.
std::optional<PixelSize> fullFrameSize(double pointW, double pointH, double scale, int maxDimension);
/// Output size of `crop`: the full-frame size for a full frame, else the crop's own pixels capped
/// at `cap` on the long edge; nullopt while the display size is unknown.
std::optional<PixelSize> cropPixelSize(const NormalizedRect& crop, double pointW, double pointH, double scale,
    PixelSize baseOutputSize, int cap);
/// The crop in display points (the stream's source rectangle).
platform::CaptureRect sourceRect(const NormalizedRect& crop, double pointW, double pointH);
/// The native long edge in pixels (rounded half away from zero).
int64_t nativeLongEdge(double pointW, double pointH, double scale);
/// The automatic or explicit fit. `viewerCount` nullopt: no viewer counter installed. Fitting to
/// the viewers is switched off: a proposed size is only reported in the reason.
CaptureResolution::Fit currentFit(int requested, std::optional<int> viewerCount,
    const std::vector<int64_t>& viewerNeeds, int64_t nativeLongEdge);
/// Short form of a fit reason: the digits after "fit ", "congested", "explicit" or "native".
std::string fitTag(const std::string& fitReason);
} // namespace CropFit

/// Newest-wins bookkeeping for live updates (crop, content filter) whose completions may come
/// back in any order. Each update gets a sequence number; an update older than the newest one
/// asked for should not be sent, and a completion older than the one in force is stale and must
/// not change what is in force. Not thread-safe: keep it under the caller's lock.
template <typename T> class RequestedInForce {
public:
    /// Records `value` as the newest request; returns its sequence number.
    uint64_t request(T value)
    {
        const uint64_t seq = ++lastRequested_;
        requested_ = value;
        pending_[seq] = std::move(value);
        return seq;
    }
    /// Whether `seq` is still the newest request (an applier skips work that is no longer).
    bool isNewest(uint64_t seq) const { return seq == lastRequested_; }
    /// The platform took update `seq`: true (and it is now in force) unless a newer one already is.
    bool accept(uint64_t seq)
    {
        const auto it = pending_.find(seq);
        if (it == pending_.end() || seq <= inForceSeq_)
            return false;
        inForce_ = std::move(it->second);
        inForceSeq_ = seq;
        pending_.erase(pending_.begin(), std::next(it));
        return true;
    }
    /// The platform refused update `seq`: what is in force stays.
    void refuse(uint64_t seq) { pending_.erase(seq); }
    /// Forget everything in force (a new stream starts from its own state).
    void resetInForce(std::optional<T> value)
    {
        inForce_ = std::move(value);
        inForceSeq_ = lastRequested_;
        pending_.clear();
    }
    const std::optional<T>& requested() const { return requested_; }
    const std::optional<T>& inForce() const { return inForce_; }

private:
    uint64_t lastRequested_ = 0;
    uint64_t inForceSeq_ = 0;
    std::optional<T> requested_;
    std::optional<T> inForce_;
    std::map<uint64_t, T> pending_;
};

/// A crop the stream accepted and not yet told to the legs.
struct CropEcho {
    NormalizedRect rect;
    int pxW = 0;
    int pxH = 0;
    int v = 0;
    PolicyTime appliedAt {};
};

/// Holds the one pending echo: a newer accepted crop replaces it; the first of the frame trigger
/// and the 300 ms backstop takes it, the other finds nothing. Not thread-safe.
class CropEchoLatch {
public:
    void set(CropEcho echo) { pending_ = std::move(echo); }
    bool pending() const { return pending_.has_value(); }
    const std::optional<CropEcho>& peek() const { return pending_; }
    std::optional<CropEcho> take()
    {
        auto echo = std::move(pending_);
        pending_.reset();
        return echo;
    }
    static std::string frameLine(const CropEcho& echo, PolicyTime now);
    static std::string backstopLine();

private:
    std::optional<CropEcho> pending_;
};

/// The version to echo after an apply with version `v` (0 or less keeps the last one).
int cropVersionToEcho(int& lastCropV, int v);
/// "crop applied: FULL (capture stream reconfigured in 12ms)" or the rectangle and pixel size.
std::string cropAppliedLine(const NormalizedRect& rect, bool full, PixelSize size, double milliseconds);

} // namespace kovra
