#pragma once
// Private to the screen streamer's sources: the control chain and the sink record.

#include "engine/streamer/screen_streamer.h"
#include "parlane/support/serial_runner.h"

namespace kovra {

struct ScreenStreamer::Sink {
    QUuid id;
    VideoSink frame; // video and audio sinks
    CropSink crop;
};

// Start, stop, switch and restart run strictly one after another on the main thread.
struct ScreenStreamer::ControlChain {
    parlane::SerialRunnerActor<void> runner;
};

template <typename Body> QCoro::Task<void> ScreenStreamer::onControlChain(Body body)
{
    // While an operation waits or runs, the stream may be absent on purpose: the watchdog stands aside.
    ++controlPending_;
    try {
        auto run = control_->runner.run([body = std::move(body)](parlane::CancelToken) { return body(); });
        co_await run;
    } catch (...) {
        --controlPending_;
        throw;
    }
    --controlPending_;
}

} // namespace kovra
