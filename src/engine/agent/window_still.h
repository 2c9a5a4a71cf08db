// One still image of one window for the capture verb: the window's own picture through the
// screen capture facility (Composite on X11), without the pointer, scaled to at most a width and
// encoded as PNG or JPEG, answered as the verb's reply. Blocking; any thread.
#pragma once

#include "engine/agent/agent_http.h"
#include "engine/agent/agent_verbs.h"
#include "platform/screen_capture.h"

#include <QImage>

#include <chrono>
#include <optional>
#include <set>
#include <string>
#include <utility>

namespace kovra {

namespace WindowStill {
/// The image's size for a `pw` × `ph` pixel window and at most `maxWidth` wide: aspect kept,
/// each side truncated and at least 1.
std::pair<int, int> imageSize(double pw, double ph, int maxWidth);
/// PNG, or JPEG at `quality` (0-1); none when encoding fails.
std::optional<std::string> encode(const QImage& image, bool jpeg, double quality);
/// The first complete picture of the window within `wait`; none when none came.
std::optional<QImage> grab(
    platform::ScreenCapture& capture, std::uint32_t windowId, std::chrono::milliseconds wait);
/// The capture verb's reply: 404 for a window not on the desktop or left out of captures
/// (`excluded`), 500 with the failure, else the image.
AgentResponse take(platform::ScreenCapture& capture, const AgentVerbs::CaptureAsk& ask,
    const std::optional<platform::CaptureRect>& frame, const std::set<std::uint32_t>& excluded,
    std::chrono::milliseconds wait);
} // namespace WindowStill

} // namespace kovra
