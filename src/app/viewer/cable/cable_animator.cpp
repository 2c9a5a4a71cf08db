#include "app/viewer/cable/cable_animator.h"

#include "cable/cable_clock.h"

#include <QScreen>
#include <QSurfaceFormat>

#include <algorithm>

namespace kovra::viewer {

CableAnimator::CableAnimator(QScreen* screen)
{
    QSurfaceFormat format = QSurfaceFormat::defaultFormat();
    format.setSwapInterval(1);
    setFormat(format);
    setScreen(screen);
    setFlags(Qt::FramelessWindowHint | Qt::WindowTransparentForInput);
    setGeometry(screen->geometry());
    connect(this, &QOpenGLWindow::frameSwapped, this, [this] {
        {
            std::lock_guard g(lock_);
            presented_.push_back(cable::hostNow());
        }
        if (running_)
            update(); // the next refresh
    });
    show();
}

void CableAnimator::stop()
{
    running_ = false;
    hide();
}

std::vector<double> CableAnimator::presented() const
{
    std::lock_guard g(lock_);
    auto out = presented_;
    std::sort(out.begin(), out.end());
    return out;
}

void CableAnimator::initializeGL()
{
    initializeOpenGLFunctions();
}

void CableAnimator::paintGL()
{
    ticks_.push_back(cable::hostNow());
    ++n_;
    // Green to red over 120 refreshes, blue flipping on every one.
    const float red = float(n_ % 120) / 120.0f;
    glClearColor(red, 1.0f - red, n_ % 2 ? 1.0f : 0.0f, 1.0f);
    glClear(GL_COLOR_BUFFER_BIT);
}

} // namespace kovra::viewer
