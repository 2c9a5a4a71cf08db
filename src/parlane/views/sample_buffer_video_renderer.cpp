#include "parlane/views/sample_buffer_video_renderer.h"

#include "parlane/codec/bgra_conversion.h"
#include "parlane/codec/lazy_bgra_frame.h"
#include "parlane/support/logger.h"
#include "parlane/support/state_sync.h"
#include "platform/pixel_buffer.h"
#include "platform/thread_handover.h"

#include <QCoreApplication>
#include <QPainter>

#include <atomic>
#include <chrono>
#include <cmath>
#include <cstdlib>
#include <cxxabi.h>
#include <deque>
#include <mutex>
#include <typeinfo>

namespace parlane {

namespace {

using kovra::platform::PixelBuffer;
using kovra::platform::PixelBufferPool;
using kovra::platform::PixelFormat;

constexpr const char* kSampleBufferVideoRendererLog = "SampleBufferVideoRenderer";
constexpr const char* kProviderType = "SampleBufferDisplayPixelBufferProvider";

std::atomic<std::shared_ptr<const KovraPresentProbe::Arrive>> g_onArrive;
std::atomic<std::shared_ptr<const KovraPresentProbe::Enqueue>> g_onEnqueue;

VideoRotation toRotation(kovra::webrtc::VideoRotation rotation)
{
    return videoRotationFromRaw(int(rotation)).value_or(VideoRotation::_0);
}

std::string bufferTypeName(const kovra::webrtc::VideoFrameBuffer& buffer);

// Turns a frame's buffer into a picture the view can show: BGRA and the three-plane YUV pictures
// of decoders pass through untouched (the view converts a YUV picture when it paints it, so a
// picture replaced before the screen takes it costs nothing); other formats are converted into
// BGRA buffers of a pool kept for the last size and format.
class PixelBufferProvider {
public:
    PixelBuffer::Ptr makePixelBuffer(const kovra::webrtc::VideoFrameBuffer& buffer)
    {
        // A decoded picture shown as BGRA on demand is taken in the decoder's own format.
        const auto* lazy = dynamic_cast<const LazyBgraFrame*>(&buffer);
        const PixelBuffer::Ptr& source = lazy ? lazy->source() : buffer.pixelBuffer();
        if (!source) {
            PARLANE_LOG_ERROR(
                kProviderType, "Unsupported video frame buffer type: " + bufferTypeName(buffer));
            return nullptr;
        }
        if (source->format() == PixelFormat::Bgra || convertsToBgra(source->format()))
            return source;
        auto pool = poolFor({ source->width(), source->height(), source->formatCode() });
        if (!pool) {
            PARLANE_LOG_ERROR(
                kProviderType, "Failed to create pixel buffer pool for sample-buffer rendering");
            return nullptr;
        }
        auto out = pool->createBuffer();
        if (!out) {
            PARLANE_LOG_ERROR(kProviderType, "Failed to allocate pixel buffer for sample-buffer rendering");
            return nullptr;
        }
        thread_local kovra::platform::PixelTransfer transfer;
        if (!transfer.transfer(*source, *out)) {
            PARLANE_LOG_ERROR(
                kProviderType, "Failed to crop and scale the pixel buffer for sample-buffer rendering");
            return nullptr;
        }
        return out;
    }

private:
    struct PoolConfiguration {
        std::int64_t width = 0;
        std::int64_t height = 0;
        std::uint32_t pixelFormat = 0;
        bool operator==(const PoolConfiguration&) const = default;
    };

    // The pool is made again only when the configuration changes, also after a failure.
    PixelBufferPool::Ptr poolFor(const PoolConfiguration& configuration)
    {
        std::lock_guard lock(mutex_);
        if (configuration_ && *configuration_ == configuration)
            return pool_;
        configuration_ = configuration;
        pool_ = PixelBufferPool::create(
            int(configuration.width), int(configuration.height), PixelFormat::Bgra, 0, 4);
        return pool_;
    }

    std::mutex mutex_;
    std::optional<PoolConfiguration> configuration_;
    PixelBufferPool::Ptr pool_;
};

// A BGRA picture as an image sharing its pixels (and keeping them alive); nothing is copied.
QImage imageOf(const PixelBuffer::Ptr& bgra)
{
    auto* holder = new PixelBuffer::Ptr(bgra);
    return QImage(
        bgra->planeData(0), bgra->width(), bgra->height(), bgra->planeStride(0), QImage::Format_RGB32,
        [](void* p) { delete static_cast<PixelBuffer::Ptr*>(p); }, holder);
}

// The unqualified name of an object's dynamic type ("PlanarBuffer").
std::string bufferTypeName(const kovra::webrtc::VideoFrameBuffer& buffer)
{
    int status = 0;
    char* demangled = abi::__cxa_demangle(typeid(buffer).name(), nullptr, nullptr, &status);
    std::string name = status == 0 && demangled ? demangled : typeid(buffer).name();
    std::free(demangled);
    const auto colons = name.rfind("::");
    return colons == std::string::npos ? name : name.substr(colons + 2);
}

} // namespace

void KovraPresentProbe::setOnArrive(Arrive hook)
{
    g_onArrive.store(hook ? std::make_shared<const Arrive>(std::move(hook)) : nullptr);
}

void KovraPresentProbe::setOnEnqueue(Enqueue hook)
{
    g_onEnqueue.store(hook ? std::make_shared<const Enqueue>(std::move(hook)) : nullptr);
}

double KovraPresentProbe::mediaTime()
{
    return std::chrono::duration<double>(std::chrono::steady_clock::now().time_since_epoch()).count();
}

// The thread-facing half: takes frames on any thread, keeps at most maxPendingFrames of them and
// has at most one task queued to the main thread, which hands them to the widget (if still there).
struct SampleBufferVideoRenderer::Core : kovra::webrtc::VideoRenderer, std::enable_shared_from_this<Core> {
    struct State {
        bool isMirrored = false;
        VideoRotation videoRotation = VideoRotation::_0;
    };
    struct Pending {
        PixelBuffer::Ptr picture; // BGRA, or a YUV picture convertToBgra takes
        std::int64_t key = 0;
        bool rotationChanged = false;
    };

    StateSync<State> state { State {} };
    PixelBufferProvider provider;
    SampleBufferVideoRenderer* view = nullptr; // main thread only

    mutable std::mutex mutex;
    std::deque<Pending> pending; // guarded by mutex
    bool taskQueued = false; // guarded by mutex
    Counters counters; // guarded by mutex (painted: main thread)
    std::uint64_t droppedSinceLog = 0; // guarded by mutex
    std::optional<std::chrono::steady_clock::time_point> lastDropLog; // guarded by mutex

    void setSize(int, int) override { }

    void renderFrame(const kovra::webrtc::VideoFrame& frame) override
    {
        if (!frame.buffer())
            return;
        const std::int64_t key = frame.timeStampNs();
        if (auto hook = g_onArrive.load())
            (*hook)(key, KovraPresentProbe::mediaTime());
        {
            std::lock_guard lock(mutex);
            ++counters.arrived;
        }
        auto pixels = provider.makePixelBuffer(*frame.buffer());
        if (!pixels) {
            PARLANE_LOG_ERROR(kSampleBufferVideoRendererLog, "Could not make a pixel buffer of the frame");
            return;
        }
        if (pixels->width() < 1 || pixels->height() < 1 || !pixels->planeData(0)) {
            PARLANE_LOG_ERROR(
                kSampleBufferVideoRendererLog, "Failed to convert CVPixelBuffer to CMSampleBuffer");
            return;
        }
        const VideoRotation rotation = toRotation(frame.rotation());
        const bool rotationChanged = state.mutate([&](State& s) {
            const bool changed = s.videoRotation != rotation;
            s.videoRotation = rotation;
            return changed;
        });
        push({ std::move(pixels), key, rotationChanged });
    }

    void push(Pending frame)
    {
        bool postTask = false;
        std::uint64_t dropsToLog = 0;
        {
            std::lock_guard lock(mutex);
            while (int(pending.size()) >= maxPendingFrames) {
                // A dropped frame's rotation change is carried by the frame that replaces it.
                frame.rotationChanged = frame.rotationChanged || pending.front().rotationChanged;
                pending.pop_front();
                ++counters.dropped;
                ++droppedSinceLog;
            }
            pending.push_back(std::move(frame));
            postTask = !std::exchange(taskQueued, true);
            const auto now = std::chrono::steady_clock::now();
            if (droppedSinceLog > 0 && (!lastDropLog || now - *lastDropLog >= std::chrono::minutes(1))) {
                dropsToLog = std::exchange(droppedSinceLog, 0);
                lastDropLog = now;
            }
        }
        if (dropsToLog > 0)
            PARLANE_LOG_WARNING(kSampleBufferVideoRendererLog,
                "dropped " + std::to_string(dropsToLog)
                    + " frames waiting for the main thread (counted once a minute)");
        if (postTask && QCoreApplication::instance())
            QMetaObject::invokeMethod(QCoreApplication::instance(),
                kovra::platform::handedOver([weak = weak_from_this()] {
                    if (auto core = weak.lock())
                        core->drain();
                }),
                Qt::QueuedConnection);
    }

    // Main thread: hands every waiting frame, oldest first, to the widget.
    void drain()
    {
        std::deque<Pending> frames;
        {
            std::lock_guard lock(mutex);
            frames.swap(pending);
            taskQueued = false;
        }
        if (!view)
            return;
        for (auto& frame : frames)
            view->enqueue(std::move(frame.picture), frame.key, frame.rotationChanged);
    }
};

SampleBufferVideoRenderer::SampleBufferVideoRenderer(QWidget* parent)
    : RendererView(parent)
    , core_(std::make_shared<Core>())
{
    checkMainThread(kSampleBufferVideoRendererLog);
    core_->view = this;
    setAttribute(Qt::WA_OpaquePaintEvent);
    setAttribute(Qt::WA_TransparentForMouseEvents);
}

SampleBufferVideoRenderer::~SampleBufferVideoRenderer()
{
    core_->view = nullptr;
}

void SampleBufferVideoRenderer::renderFrame(const kovra::webrtc::VideoFrame& frame)
{
    core_->renderFrame(frame);
}

std::shared_ptr<kovra::webrtc::VideoRenderer> SampleBufferVideoRenderer::frameSink() const
{
    return core_;
}

void SampleBufferVideoRenderer::setIsMirrored(bool isMirrored)
{
    const bool changed = core_->state.mutate(
        [&](Core::State& s) { return std::exchange(s.isMirrored, isMirrored) != isMirrored; });
    if (changed)
        setNeedsLayout();
}

bool SampleBufferVideoRenderer::isMirrored() const
{
    return core_->state.get(&Core::State::isMirrored);
}

VideoRotation SampleBufferVideoRenderer::videoRotation() const
{
    return core_->state.get(&Core::State::videoRotation);
}

QTransform SampleBufferVideoRenderer::layerTransform() const
{
    const auto s = core_->state.copy();
    QTransform t;
    t.rotate(double(int(s.videoRotation)));
    if (s.isMirrored)
        t = t * QTransform::fromScale(-1, 1);
    return t;
}

void SampleBufferVideoRenderer::performLayout()
{
    transform_ = layerTransform();
    update();
}

SampleBufferVideoRenderer::Counters SampleBufferVideoRenderer::counters() const
{
    std::lock_guard lock(core_->mutex);
    return core_->counters;
}

const QImage& SampleBufferVideoRenderer::displayedImage() const
{
    if (shown_.isNull() && shownPicture_) {
        if (shownPicture_->format() == PixelFormat::Bgra) {
            shown_ = imageOf(shownPicture_);
        } else {
            if (!bgraPool_ || bgraPool_->width() != shownPicture_->width()
                || bgraPool_->height() != shownPicture_->height())
                // One picture on the screen and one being converted.
                bgraPool_ = PixelBufferPool::create(
                    shownPicture_->width(), shownPicture_->height(), PixelFormat::Bgra, 0, 1);
            auto bgra = bgraPool_->createBuffer();
            if (bgra && convertToBgraInBands(*shownPicture_, *bgra)) {
                shown_ = imageOf(bgra);
                std::lock_guard lock(core_->mutex);
                ++core_->counters.converted;
            } else {
                PARLANE_LOG_ERROR(
                    kSampleBufferVideoRendererLog, "Failed to convert CVPixelBuffer to CMSampleBuffer");
            }
        }
    }
    return shown_;
}

void SampleBufferVideoRenderer::enqueue(
    kovra::platform::PixelBuffer::Ptr picture, std::int64_t key, bool rotationChanged)
{
    const bool ready = !awaitingPaint_;
    shownPicture_ = std::move(picture);
    shown_ = QImage();
    shownKey_ = key;
    awaitingPaint_ = true;
    {
        std::lock_guard lock(core_->mutex);
        ++core_->counters.enqueued;
    }
    if (auto hook = g_onEnqueue.load())
        (*hook)(key, KovraPresentProbe::mediaTime(), ready);
    if (rotationChanged)
        setNeedsLayout();
    update();
}

void SampleBufferVideoRenderer::paintEvent(QPaintEvent*)
{
    QPainter painter(this);
    // Only a picture that reaches a paint is converted, and once.
    const QImage& shown = displayedImage();
    if (shown.isNull()) {
        painter.fillRect(rect(), Qt::black);
        return;
    }
    // The picture, turned and flipped about the view's centre, covers the view (aspect fill).
    const bool quarter = int(videoRotation()) % 180 != 0;
    const double w = quarter ? shown_.height() : shown_.width();
    const double h = quarter ? shown_.width() : shown_.height();
    const double scale = std::max(width() / w, height() / h);
    painter.fillRect(rect(), Qt::black);
    painter.translate(width() / 2.0, height() / 2.0);
    painter.setTransform(transform_, true);
    painter.scale(scale, scale);
    const QRectF target(-shown_.width() / 2.0, -shown_.height() / 2.0, shown_.width(), shown_.height());
    if (std::abs(scale - 1.0) < 1e-9 && transform_.isIdentity())
        painter.drawImage(target.topLeft(), shown_);
    else
        painter.drawImage(target, shown_);
    awaitingPaint_ = false;
    {
        std::lock_guard lock(core_->mutex);
        ++core_->counters.painted;
    }
    if (onPainted_)
        onPainted_(shownKey_);
}

} // namespace parlane
