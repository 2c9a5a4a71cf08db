#include "parlane/track/video_renderer.h"

namespace parlane {

void VideoRendererAdapter::setSize(int width, int height)
{
    if (auto target = renderer_.lock())
        target->setSize(QSizeF(width, height));
}

void VideoRendererAdapter::renderFrame(const kovra::webrtc::VideoFrame& frame)
{
    auto target = renderer_.lock();
    if (!target)
        return;
    auto converted = toParlaneType(frame);
    if (!converted)
        return;
    target->render(*converted);
    target->render(*converted, nullptr, nullptr);
}

} // namespace parlane
