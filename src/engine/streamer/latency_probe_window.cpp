#include "engine/streamer/latency_probe_window.h"

#include "parlane/support/continuation.h"

#include <QGuiApplication>
#include <QPainter>
#include <QRasterWindow>
#include <QTimer>

#include <ctime>

namespace kovra {

namespace {

double probeWindowClock()
{
    timespec ts {};
    clock_gettime(CLOCK_MONOTONIC, &ts);
    return double(ts.tv_sec) + double(ts.tv_nsec) / 1e9;
}

} // namespace

// 22 × 2 blocks of one 80th of the display width, white for a 1 bit; repainted about once per
// refresh (X11 has no display link: a precise timer stands in for it).
class LatencyProbeWindow::Surface : public QRasterWindow {
public:
    explicit Surface(int block)
        : block_(block)
    {
        setFlags(Qt::FramelessWindowHint | Qt::WindowStaysOnTopHint | Qt::X11BypassWindowManagerHint
            | Qt::WindowTransparentForInput | Qt::WindowDoesNotAcceptFocus | Qt::Tool);
        timer_.setTimerType(Qt::PreciseTimer);
        timer_.setInterval(16);
        QObject::connect(&timer_, &QTimer::timeout, this, [this] { update(); });
        timer_.start();
    }

protected:
    void paintEvent(QPaintEvent*) override
    {
        QPainter painter(this);
        painter.fillRect(QRect(QPoint(0, 0), size()), Qt::black);
        const auto bits = LatencyStamp::bits(LatencyStamp::timeUnits(probeWindowClock()));
        for (int i = 0; i < int(bits.size()); ++i) {
            if (bits[size_t(i)])
                painter.fillRect((i % LatencyStamp::cols) * block_, (i / LatencyStamp::cols) * block_, block_,
                    block_, Qt::white);
        }
    }

private:
    const int block_;
    QTimer timer_;
};

LatencyProbeWindow::LatencyProbeWindow(std::shared_ptr<platform::Displays> displays)
    : displays_(std::move(displays))
{
}

LatencyProbeWindow::~LatencyProbeWindow() = default;

void LatencyProbeWindow::show(uint32_t display)
{
    if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance()))
        return; // no window system in this process
    const auto bounds = displays_ ? displays_->bounds(display) : std::nullopt;
    if (!bounds || bounds->width < LatencyStamp::blocksAcross)
        return;
    hide();
    const int block = int(bounds->width) / LatencyStamp::blocksAcross;
    surface_ = std::make_unique<Surface>(block);
    surface_->setGeometry(int(bounds->x), int(bounds->y + bounds->height) - LatencyStamp::rows * block,
        LatencyStamp::cols * block, LatencyStamp::rows * block);
    surface_->show();
    surface_->raise();
    shownOn_ = display;
    shownGeometry_ = *bounds;
}

void LatencyProbeWindow::follow(uint32_t display)
{
    if (!surface_ || display == 0)
        return;
    const auto bounds = displays_ ? displays_->bounds(display) : std::nullopt;
    if (display == shownOn_ && bounds && *bounds == shownGeometry_)
        return;
    show(display);
}

void LatencyProbeWindow::hide()
{
    surface_.reset();
    shownOn_ = 0;
    shownGeometry_ = {};
}

platform::CaptureRect LatencyProbeWindow::frame() const
{
    if (!surface_)
        return {};
    const QRect g = surface_->geometry();
    return { double(g.x()), double(g.y()), double(g.width()), double(g.height()) };
}

LatencyProbe::Window LatencyProbeWindow::hooksFor(std::shared_ptr<LatencyProbeWindow> window)
{
    std::weak_ptr<LatencyProbeWindow> weak = window;
    auto onMain = [weak](std::function<void(LatencyProbeWindow&)> work) {
        parlane::Executor::main().post([weak, work = std::move(work)] {
            if (auto w = weak.lock())
                work(*w);
        });
    };
    LatencyProbe::Window hooks;
    hooks.show
        = [onMain](uint32_t display) { onMain([display](LatencyProbeWindow& w) { w.show(display); }); };
    hooks.follow
        = [onMain](uint32_t display) { onMain([display](LatencyProbeWindow& w) { w.follow(display); }); };
    hooks.hide = [onMain] { onMain([](LatencyProbeWindow& w) { w.hide(); }); };
    return hooks;
}

} // namespace kovra
