#include "platform/screen_capture.h"

#include "platform/sim/sim_screen_capture.h"
#include "platform/x11/x11_screen_capture.h"

#include <algorithm>
#include <cmath>

namespace kovra::platform {

ContentFilter ContentFilter::forDisplay(uint32_t displayId, std::vector<uint32_t> exceptedWindowIds)
{
    ContentFilter filter;
    filter.kind = Kind::display;
    filter.displayId = displayId;
    filter.exceptedWindowIds = std::move(exceptedWindowIds);
    return filter;
}

ContentFilter ContentFilter::forDisplayIncluding(
    uint32_t displayId, std::vector<int32_t> processIds, std::vector<uint32_t> exceptedWindowIds)
{
    ContentFilter filter = forDisplay(displayId, std::move(exceptedWindowIds));
    filter.includedProcessIds = std::move(processIds);
    return filter;
}

ContentFilter ContentFilter::forWindow(uint32_t windowId)
{
    ContentFilter filter;
    filter.kind = Kind::window;
    filter.windowId = windowId;
    return filter;
}

ContentPlacement placeContent(
    int sourceWidth, int sourceHeight, int outputWidth, int outputHeight, bool scalesToFit)
{
    if (sourceWidth <= 0 || sourceHeight <= 0) {
        return { 0, 0, 1 };
    }
    if (outputWidth <= 0 || outputHeight <= 0) {
        return { sourceWidth, sourceHeight, 1 };
    }
    double scale = std::min(double(outputWidth) / sourceWidth, double(outputHeight) / sourceHeight);
    if (!scalesToFit) {
        scale = std::min(scale, 1.0);
    }
    // A side that lands within rounding of the output side takes it exactly.
    auto side = [scale](int source, int output) {
        const double exact = source * scale;
        const int rounded = int(std::lround(exact));
        const int value = std::abs(exact - rounded) < 1e-6 ? rounded : int(std::floor(exact));
        return std::clamp(value, 1, output);
    };
    return { side(sourceWidth, outputWidth), side(sourceHeight, outputHeight), scale };
}

void validateStreamConfiguration(const StreamConfiguration& configuration)
{
    auto fail = [](const std::string& what) {
        throw CaptureError(CaptureError::Kind::invalidArgument, "invalid stream configuration: " + what);
    };
    if (configuration.width < 0 || configuration.height < 0 || configuration.width > 16384
        || configuration.height > 16384) {
        fail("size out of range");
    }
    if ((configuration.width == 0) != (configuration.height == 0)) {
        fail("width and height must both be set or both be 0");
    }
    if (configuration.minimumFrameInterval.count() < 0) {
        fail("negative frame interval");
    }
    if (configuration.queueDepth < 1 || configuration.queueDepth > 16) {
        fail("queue depth outside 1..16");
    }
    switch (configuration.pixelFormat) {
    case PixelFormat::Bgra:
    case PixelFormat::Nv12Video:
    case PixelFormat::Nv12Full:
        break;
    default:
        fail("pixel format " + fourCCString(uint32_t(configuration.pixelFormat)) + " not offered");
    }
    if (configuration.sourceRect) {
        const CaptureRect& r = *configuration.sourceRect;
        if (!std::isfinite(r.x) || !std::isfinite(r.y) || !std::isfinite(r.width) || !std::isfinite(r.height)
            || r.isEmpty() || r.x < 0 || r.y < 0) {
            fail("source rectangle empty or not finite");
        }
    }
}

void ScreenCapture::setSystemAudioMaker(SystemAudioMaker maker)
{
    std::lock_guard lock(audioMakerMutex_);
    audioMaker_ = std::move(maker);
}

ScreenCapture::SystemAudioMaker ScreenCapture::systemAudioMaker() const
{
    std::lock_guard lock(audioMakerMutex_);
    return audioMaker_;
}

std::optional<ScreenCaptureBackend> chooseScreenCaptureBackend(
    ScreenCaptureBackend requested, bool displayOpens)
{
    switch (requested) {
    case ScreenCaptureBackend::sim:
        return ScreenCaptureBackend::sim;
    case ScreenCaptureBackend::x11:
        if (displayOpens) {
            return ScreenCaptureBackend::x11;
        }
        return std::nullopt;
    case ScreenCaptureBackend::automatic:
        return displayOpens ? ScreenCaptureBackend::x11 : ScreenCaptureBackend::sim;
    }
    return std::nullopt;
}

std::unique_ptr<ScreenCapture> makeScreenCapture(
    ScreenCaptureBackend requested, const std::string& displayName)
{
    std::unique_ptr<ScreenCapture> x11;
    if (requested != ScreenCaptureBackend::sim) {
        x11 = X11ScreenCapture::open(displayName); // null when the display does not open
    }
    const auto choice = chooseScreenCaptureBackend(requested, x11 != nullptr);
    if (!choice) {
        throw CaptureError(CaptureError::Kind::unsupported,
            "X11 screen capture asked for, but the display "
                + (displayName.empty() ? "$DISPLAY" : displayName) + " does not open");
    }
    if (*choice == ScreenCaptureBackend::x11) {
        return x11;
    }
    return std::make_unique<SimScreenCapture>();
}

} // namespace kovra::platform
