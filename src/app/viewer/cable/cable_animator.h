// A test aid of the cable link: a borderless window covering one screen, cleared with OpenGL in a
// new colour at every frame swap (swap interval 1), so every refresh changes every pixel and a
// capture always has something to send. Records when each tick ran and when each swap completed.
#pragma once

#include <QOpenGLFunctions>
#include <QOpenGLWindow>

#include <mutex>
#include <vector>

class QScreen;

namespace kovra::viewer {

class CableAnimator final : public QOpenGLWindow, protected QOpenGLFunctions {
public:
    explicit CableAnimator(QScreen* screen);
    void stop();
    /// Tick times (monotonic seconds), one per redraw.
    std::vector<double> ticks() const { return ticks_; }
    /// Swap completion times, ascending.
    std::vector<double> presented() const;

protected:
    void initializeGL() override;
    void paintGL() override;

private:
    std::vector<double> ticks_;
    mutable std::mutex lock_;
    std::vector<double> presented_;
    uint64_t n_ = 0;
    bool running_ = true;
};

} // namespace kovra::viewer
