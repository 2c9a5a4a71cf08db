// The cable picture's ten-second statistics, the frame trace's batches and the give-up rule.
#include "app/viewer/cable/cable_display_client.h"
#include "app/viewer/cable/cable_presenter.h"
#include "app/viewer/cable/cable_stats.h"
#include "cable/cable_viewer.h"

#include <QScreen>
#include <QThread>
#include <QWindow>

#include <cmath>
#include <cstdio>

namespace kovra::viewer {

cable::CablePacing::Surface CableDisplayClient::surfaceNow() const
{
    cable::CablePacing::Surface s;
    if (!presenter())
        return s;
    s.drawablesSet = presenter()->drawables();
    s.synced = presenter()->displaySync();
    s.swept = presenter()->swept();
    s.pictureW = int(size_.first);
    s.pictureH = int(size_.second);
    QWidget* top = presenter()->window();
    QWindow* w = top ? top->windowHandle() : nullptr;
    if (QThread::currentThread() == presenter()->thread() && w && presenter()->isVisible()) {
        s.windowRead = true;
        s.scale = w->devicePixelRatio();
        s.viewW = int(std::round(presenter()->width() * s.scale));
        s.viewH = int(std::round(presenter()->height() * s.scale));
        if (presenter()->fitMode() != PictureFitMode::fit) {
            const QSizeF shown = presenter()->pictureRect().size();
            s.shownW = int(std::round(shown.width() * s.scale));
            s.shownH = int(std::round(shown.height() * s.scale));
        }
        s.fullScreen = (w->windowStates() & Qt::WindowFullScreen) != 0;
        s.fastestHz = w->screen() ? w->screen()->refreshRate() : 0;
    }
    return s;
}

void CableDisplayClient::writeTrace(
    const std::vector<CableTrace::Frame>& frames, double, const cable::CablePacing::Surface& surface)
{
    if (!cablerules::Switches::read(settings).trace) {
        closeTrace("the switch is off");
        trace_.full = false;
        return;
    }
    if (trace_.full || frames.empty())
        return;
    trace_.write(frames, cablestats::traceTitle(size_, surface));
}

void CableDisplayClient::closeTrace(const std::string& reason)
{
    trace_.close(reason);
}

void CableDisplayClient::statsTick(double now, bool windowVisible, const Send& send)
{
    if (now - lastStatsAt_ < cablestats::kWindowSeconds || !viewer_ || !presenter())
        return;
    const double seconds = now - lastStatsAt_;
    lastStatsAt_ = now;
    cablestats::Window w;
    w.seconds = seconds;
    w.timings = viewer_->drainTimings();
    const auto drained = presenter()->drain();
    w.samples = drained.samples;
    w.skipped = drained.skipped;
    w.offset = viewer_->clockOffset();
    const auto counters = viewer_->snapshot();
    w.hashChecks = counters.hashChecks;
    w.hashMismatches = counters.hashMismatches;
    w.resyncs = counters.resyncsAsked;
    w.size = size_;
    w.surface = surfaceNow();
    w.asks = presenter()->drainAsks();
    w.linkLatency = 0;
    std::vector<CableTrace::Frame> frames;
    for (const auto& s : w.samples)
        frames.push_back({ s.frameId, s.captureTime - w.offset, s.recvDone, s.asked, s.got, s.handed,
            s.committed, s.scheduled, s.gpuStart, s.drawn, s.presented, s.drawableID });
    writeTrace(frames, w.offset, w.surface);
    const auto result = cablestats::measure(w);
    lastReading_ = result.reading;
    const auto verdict
        = cablestats::undrawn(undrawnWindows_, windowVisible, w.timings.size(), w.samples.size());
    undrawnWindows_ = verdict.count;
    if (verdict.giveUp) {
        line(std::to_string(w.timings.size())
            + " frames arrived and none reached the screen, twice; giving the cable picture up for this "
              "session");
        teardown("frames were arriving but not being shown");
        send({ { "t", "cableDisplay" }, { "on", false } });
        asked_ = false;
        gaveUp_ = true;
        return;
    }
    line(result.line);
}

} // namespace kovra::viewer
