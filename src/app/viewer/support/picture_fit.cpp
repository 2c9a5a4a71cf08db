#include "app/viewer/support/picture_fit.h"

#include "app/shell/notification_center.h"
#include "parlane/views/video_view.h"

#include <nlohmann/json.hpp>

#include <algorithm>

namespace kovra::viewer {

namespace {
constexpr const char* kFitKey = "kovra.pictureFit";
constexpr const char* kMacFitKey = "macFitAsk.enabled";
} // namespace

const char* PictureFitModes::rawValue(PictureFitMode mode)
{
    switch (mode) {
    case PictureFitMode::fit:
        return "fit";
    case PictureFitMode::fill:
        return "fill";
    case PictureFitMode::actual:
        return "actual";
    }
    return "fit";
}

std::optional<PictureFitMode> PictureFitModes::fromRaw(const std::string& raw)
{
    for (auto mode : all)
        if (raw == rawValue(mode))
            return mode;
    return std::nullopt;
}

const char* PictureFitModes::menuTitle(PictureFitMode mode)
{
    switch (mode) {
    case PictureFitMode::fit:
        return "Fit to Window";
    case PictureFitMode::fill:
        return "Fill Window";
    case PictureFitMode::actual:
        return "Actual Size";
    }
    return "";
}

const char* PictureFitModes::menuHelp(PictureFitMode mode)
{
    switch (mode) {
    case PictureFitMode::fit:
        return "Scale the whole screen to fit the window, keeping its shape.";
    case PictureFitMode::fill:
        return "Use every pixel of the window, trimming the edges that do not fit.";
    case PictureFitMode::actual:
        return "Show the screen at its own size, centred; what does not fit the window is cut off.";
    }
    return "";
}

int PictureFitModes::shortcutDigit(PictureFitMode mode)
{
    return 9 - int(mode);
}

PictureFit& PictureFit::shared()
{
    static PictureFit fit(platform::Defaults::standard(), NotificationCenter::shared());
    return fit;
}

PictureFit::PictureFit(platform::Defaults defaults, NotificationCenter& notices)
    : defaults_(std::move(defaults))
    , notices_(notices)
    , mode_(PictureFitModes::fromRaw(defaults_.string(kFitKey).value_or("")).value_or(PictureFitMode::fit))
{
}

void PictureFit::set(PictureFitMode mode)
{
    mode_ = mode;
    defaults_.setString(kFitKey, PictureFitModes::rawValue(mode));
    // Keys in this order, no spaces: {"t":"fit","mode":"fill"}.
    const std::string text = std::string(R"({"t":"fit","mode":")") + PictureFitModes::rawValue(mode) + "\"}";
    notices_.post("kovraMenuInject", text);
}

MacFitPreference& MacFitPreference::shared()
{
    static MacFitPreference pref(platform::Defaults::standard(), NotificationCenter::shared());
    return pref;
}

MacFitPreference::MacFitPreference(platform::Defaults defaults, NotificationCenter& notices)
    : defaults_(std::move(defaults))
    , notices_(notices)
    , enabled_(true)
{
    // The settings file keeps flags as text: only a stored "true" or "false" is a flag.
    if (const auto stored = defaults_.string(kMacFitKey); stored == "true" || stored == "false")
        enabled_ = *stored == "true";
}

void MacFitPreference::set(bool on)
{
    if (on == enabled_)
        return;
    enabled_ = on;
    defaults_.setBool(kMacFitKey, on);
    notices_.post(changed);
}

std::optional<PictureHit::Point> PictureHit::norm(Point point, Size view, Size picture, PictureFitMode mode)
{
    if (!(view.w > 0 && view.h > 0 && picture.w > 0 && picture.h > 0))
        return std::nullopt;
    // Where the video view draws the picture: its renderer's rectangle (a near match of shapes
    // covers the whole view), which the renderer covers keeping the picture's shape, centred.
    using Layout = parlane::VideoView::LayoutMode;
    const QRectF box = parlane::VideoView::rendererRect(QSizeF(view.w, view.h), QSizeF(picture.w, picture.h),
        mode == PictureFitMode::fill         ? Layout::fill
            : mode == PictureFitMode::actual ? Layout::actual
                                             : Layout::fit);
    const double s = std::max(box.width() / picture.w, box.height() / picture.h);
    const double drawnW = picture.w * s;
    const double drawnH = picture.h * s;
    const double mx = box.center().x() - drawnW * 0.5;
    const double my = box.center().y() - drawnH * 0.5;
    double nx = (point.x - mx) / drawnW;
    double ny = (point.y - my) / drawnH;
    if (mx <= 1.5)
        nx = std::clamp(nx, 0.0, 1.0);
    if (my <= 1.5)
        ny = std::clamp(ny, 0.0, 1.0);
    if (nx < 0 || nx > 1 || ny < 0 || ny > 1)
        return std::nullopt;
    return Point { nx, ny };
}

} // namespace kovra::viewer
