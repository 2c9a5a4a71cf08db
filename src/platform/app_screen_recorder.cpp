#include "platform/app_screen_recorder.h"

#include "platform/monotonic_clock.h"

#include <QGuiApplication>
#include <QHash>
#include <QImage>
#include <QPixmap>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <ctime>

namespace kovra::platform {

namespace {

QWindow* recordedWindow()
{
    if (QWindow* focused = QGuiApplication::focusWindow(); focused && focused->isVisible()) {
        return focused;
    }
    for (QWindow* w : QGuiApplication::topLevelWindows()) {
        if (w->isVisible() && w->isExposed()) {
            return w;
        }
    }
    return nullptr;
}

} // namespace

AppScreenRecorder& AppScreenRecorder::shared()
{
    static AppScreenRecorder recorder;
    return recorder;
}

AppScreenRecorder::AppScreenRecorder(int framesPerSecond)
    : intervalMs_(1000 / std::clamp(framesPerSecond, 1, 60))
{
}

AppScreenRecorder::~AppScreenRecorder() = default;

void AppScreenRecorder::startCapture(SampleHandler handler, Completion completion)
{
    std::optional<CaptureError> error;
    if (recording_) {
        error = CaptureError(CaptureError::Kind::transient, "the application is already being recorded");
    } else if (!qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        error = CaptureError(CaptureError::Kind::unsupported, "recording needs a GUI application");
    } else {
        handler_ = std::move(handler);
        recording_ = true;
        if (!timer_) {
            timer_ = std::make_unique<QTimer>();
            QObject::connect(timer_.get(), &QTimer::timeout, [this] { tick(); });
        }
        lastHash_.reset();
        timer_->start(intervalMs_);
        QTimer::singleShot(0, timer_.get(), [this] { tick(); }); // first picture without waiting
    }
    if (completion) {
        completion(error);
    }
}

void AppScreenRecorder::stopCapture(Completion completion)
{
    recording_ = false;
    handler_ = nullptr;
    if (timer_) {
        timer_->stop();
    }
    if (completion) {
        completion(std::nullopt);
    }
}

void AppScreenRecorder::tick()
{
    if (!recording_ || !handler_) {
        return;
    }
    QWindow* window = recordedWindow();
    if (!window || !window->screen()) {
        return;
    }
    QImage image
        = window->screen()->grabWindow(window->winId()).toImage().convertToFormat(QImage::Format_ARGB32);
    if (image.isNull()) {
        return;
    }
    // Unchanged content gives no new sample.
    const size_t hash = qHashBits(image.constBits(), size_t(image.sizeInBytes()))
        ^ qHash(QSize(image.width(), image.height()).width() * 65536 + image.height());
    if (lastHash_ == hash) {
        return;
    }
    lastHash_ = hash;
    // Format_ARGB32 is B, G, R, A in memory on little-endian machines: the picture wraps the image.
    auto holder = std::make_shared<QImage>(std::move(image));
    const PixelPlane plane { holder->bits(), int(holder->bytesPerLine()), holder->width(), holder->height() };
    AppSample sample;
    sample.imageBuffer
        = PixelBuffer::wrap(holder->width(), holder->height(), PixelFormat::Bgra, { plane }, [holder] {});
    sample.presentationTimeNs = monotonicNs();
    if (!sample.imageBuffer) {
        return;
    }
    SampleHandler handler = handler_; // the handler may stop the recorder
    try {
        handler(sample, std::nullopt);
    } catch (...) {
    }
}

} // namespace kovra::platform
