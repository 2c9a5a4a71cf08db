#include "engine/control/capture_target.h"

namespace kovra {

nlohmann::json CaptureTargetNotice::message(const std::string& mode, const std::string& bundle,
    const std::optional<platform::CaptureRect>& rect, const std::optional<std::string>& shape)
{
    nlohmann::json m { { "t", "captureTarget" }, { "mode", mode }, { "bundle", bundle },
        { "ok", rect.has_value() } };
    if (shape)
        m["shape"] = *shape;
    if (rect) {
        m["x"] = rect->x;
        m["y"] = rect->y;
        m["w"] = rect->width;
        m["h"] = rect->height;
    }
    return m;
}

QCoro::Task<void> CaptureTargetNotice::send(ResponderLink link, std::string mode, std::string bundle,
    std::optional<platform::CaptureRect> rect, std::optional<std::string> shape)
{
    const auto notice = message(mode, bundle, rect, shape);
    co_await link.send(notice);
}

} // namespace kovra
