// The "captureTarget" notice: what the picture shows now (one application's windows or the whole
// display), with the region as fractions of the captured display when one is known.
#pragma once

#include "engine/control/responder_link.h"
#include "platform/screen_capture.h"

#include <nlohmann/json.hpp>
#include <qcoro/qcorotask.h>

#include <optional>
#include <string>

namespace kovra {

struct CaptureTargetNotice {
    /// {"t":"captureTarget","mode","bundle","ok"[,"shape"][,"x","y","w","h"]}.
    static nlohmann::json message(const std::string& mode, const std::string& bundle,
        const std::optional<platform::CaptureRect>& rect, const std::optional<std::string>& shape);
    /// Sends it to every participant of the leg's room; a failed send is ignored.
    static QCoro::Task<void> send(ResponderLink link, std::string mode, std::string bundle,
        std::optional<platform::CaptureRect> rect, std::optional<std::string> shape);
};

} // namespace kovra
