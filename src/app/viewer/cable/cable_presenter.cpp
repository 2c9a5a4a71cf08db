#include "app/viewer/cable/cable_presenter.h"

#include "cable/cable_clock.h"
#include "parlane/views/video_view.h"
#include "platform/thread_handover.h"

#include <QOffscreenSurface>
#include <QOpenGLContext>
#include <QOpenGLShaderProgram>
#include <QSurfaceFormat>

#include <algorithm>
#include <thread>

#ifndef GL_BGRA
#define GL_BGRA 0x80E1
#endif
#ifndef GL_UNPACK_ROW_LENGTH
#define GL_UNPACK_ROW_LENGTH 0x0CF2
#endif

namespace kovra::viewer {
namespace {

constexpr size_t kMaxSamples = 200000;

const char* const kVertex = R"(
attribute vec2 pos;
attribute vec2 uv;
varying vec2 v;
void main() { v = uv; gl_Position = vec4(pos, 0.0, 1.0); }
)";
const char* const kFragment = R"(
#ifdef GL_ES
precision mediump float;
#endif
uniform sampler2D tex;
varying vec2 v;
void main() { gl_FragColor = vec4(texture2D(tex, v).rgb, 1.0); }
)";

} // namespace

// The viewer's read thread tells the presenter of applied frames through this: the owner is
// cleared under the lock before the presenter goes, so no wake is posted to a freed widget.
struct CablePresenter::Link {
    std::mutex lock;
    CablePresenter* owner = nullptr;
    std::map<int, cable::CableViewer::FrameTiming> latest;
    bool wakePending = false;
};

bool CablePresenter::canDraw()
{
    static const bool ok = [] {
        QOpenGLContext context;
        if (!context.create())
            return false;
        QOffscreenSurface surface;
        surface.setFormat(context.format());
        surface.create();
        return surface.isValid() && context.makeCurrent(&surface);
    }();
    return ok;
}

CablePresenter::CablePresenter(std::shared_ptr<cable::CableViewer> viewer, Options options, QWidget* parent)
    : QOpenGLWidget(parent)
    , viewer_(std::move(viewer))
    , opt_ { options.displaySync, options.drawables == 3 ? 3 : 2, options.sweep }
    , link_(std::make_shared<Link>())
{
    QSurfaceFormat format = QSurfaceFormat::defaultFormat();
    format.setSwapInterval(opt_.displaySync ? 1 : 0);
    format.setSwapBehavior(opt_.drawables == 3 ? QSurfaceFormat::TripleBuffer : QSurfaceFormat::DoubleBuffer);
    setFormat(format);
    setAttribute(Qt::WA_OpaquePaintEvent);
    setUpdateBehavior(QOpenGLWidget::NoPartialUpdate);
    link_->owner = this;
    connect(this, &QOpenGLWidget::frameSwapped, this, [this] { swapped(); });
    // Set before the viewer's read loop starts (the client starts it after this).
    viewer_->setOnFrame(
        [link = std::weak_ptr<Link>(link_)](int surface, const cable::CableViewer::FrameTiming& t) {
            const auto held = link.lock();
            if (!held)
                return;
            std::lock_guard g(held->lock);
            held->latest[surface] = t;
            if (!held->owner || held->wakePending)
                return;
            held->wakePending = true;
            QMetaObject::invokeMethod(held->owner,
                platform::handedOver([owner = held->owner] { owner->frameArrived(); }), Qt::QueuedConnection);
        });
}

CablePresenter::~CablePresenter()
{
    {
        std::lock_guard g(link_->lock);
        link_->owner = nullptr;
    }
    stop();
    if (glOk_ && texture_ && context()) {
        makeCurrent();
        glDeleteTextures(1, &texture_);
        program_.reset();
        doneCurrent();
    }
}

void CablePresenter::redraw()
{
    {
        std::lock_guard g(lock_);
        forceRedraw_ = true;
    }
    frameArrived();
}

void CablePresenter::setFitMode(PictureFitMode mode)
{
    if (mode == fitMode_)
        return;
    fitMode_ = mode;
    redraw();
}

void CablePresenter::stop()
{
    std::lock_guard g(lock_);
    running_ = false;
}

void CablePresenter::frameArrived()
{
    {
        std::lock_guard g(link_->lock);
        link_->wakePending = false;
    }
    {
        std::lock_guard g(lock_);
        if (!running_)
            return;
    }
    if (!askPending_) {
        askPending_ = true;
        askedAt_ = cable::hostNow();
        std::lock_guard g(lock_);
        ++asks_.asked;
    }
    update();
}

void CablePresenter::initializeGL()
{
    initializeOpenGLFunctions();
    program_ = std::make_unique<QOpenGLShaderProgram>();
    glOk_ = program_->addShaderFromSourceCode(QOpenGLShader::Vertex, kVertex)
        && program_->addShaderFromSourceCode(QOpenGLShader::Fragment, kFragment) && program_->link();
    glGenTextures(1, &texture_);
    glBindTexture(GL_TEXTURE_2D, texture_);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MIN_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_MAG_FILTER, GL_LINEAR);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_S, GL_CLAMP_TO_EDGE);
    glTexParameteri(GL_TEXTURE_2D, GL_TEXTURE_WRAP_T, GL_CLAMP_TO_EDGE);
    const auto c = viewer_->config();
    glTexImage2D(GL_TEXTURE_2D, 0, GL_RGBA, GLsizei(c.width), GLsizei(c.height), 0, GL_BGRA, GL_UNSIGNED_BYTE,
        nullptr);
}

void CablePresenter::paintGL()
{
    const double got = cable::hostNow();
    const double asked = askPending_ ? askedAt_ : got;
    const bool asking = askPending_;
    askPending_ = false;
    bool running = false, force = false;
    {
        std::lock_guard g(lock_);
        running = running_;
        force = forceRedraw_;
        forceRedraw_ = false;
        if (asking)
            asks_.longestWaitMs = std::max(asks_.longestWaitMs, (got - asked) * 1000);
    }
    glClearColor(0, 0, 0, 1);
    glClear(GL_COLOR_BUFFER_BIT);
    if (!glOk_)
        return;
    if (opt_.sweep) {
        std::this_thread::sleep_for(std::chrono::microseconds((sweepStep_ % 16) * 500));
        ++sweepStep_;
    }
    std::optional<cable::CableViewer::FrameTiming> fresh;
    if (running) {
        if (const auto front = viewer_->retainFrontForDisplay()) {
            std::optional<cable::CableViewer::FrameTiming> timing;
            {
                std::lock_guard g(link_->lock);
                if (auto it = link_->latest.find(*front); it != link_->latest.end())
                    timing = it->second;
            }
            if (timing && (timing->frameId != lastShown_ || force)) {
                // The upload copies the surface before it returns: the hold ends right after.
                const auto c = viewer_->config();
                glBindTexture(GL_TEXTURE_2D, texture_);
                glPixelStorei(GL_UNPACK_ALIGNMENT, 4);
                glPixelStorei(GL_UNPACK_ROW_LENGTH, GLint(c.bytesPerRow / 4));
                glTexSubImage2D(GL_TEXTURE_2D, 0, 0, 0, GLsizei(c.width), GLsizei(c.height), GL_BGRA,
                    GL_UNSIGNED_BYTE, viewer_->surfaceData(*front));
                glPixelStorei(GL_UNPACK_ROW_LENGTH, 0);
                haveTexture_ = true;
                fresh = timing;
            } else if (asking) {
                std::lock_guard g(lock_);
                ++asks_.nothingNew;
            }
            viewer_->releaseFromDisplay(*front);
        } else if (asking) {
            std::lock_guard g(lock_);
            ++asks_.nothingNew;
        }
    }
    if (fresh) {
        std::lock_guard g(lock_);
        if (lastShown_ != 0 && lastShown_ + 1 < fresh->frameId)
            skippedCount_ += fresh->frameId - lastShown_ - 1;
    }
    if (fresh)
        lastShown_ = fresh->frameId;
    const double gpuStart = cable::hostNow();
    drawTexture();
    const double handed = cable::hostNow();
    if (!fresh)
        return;
    glFinish();
    const double drawn = cable::hostNow();
    PresentSample s;
    s.frameId = fresh->frameId;
    s.captureTime = fresh->captureTime;
    s.recvDone = fresh->recvDone;
    s.asked = asked;
    s.got = got;
    s.gpuStart = gpuStart;
    s.scheduled = gpuStart;
    s.handed = handed;
    s.committed = handed;
    s.drawn = drawn;
    s.drawableID = paints_++ % opt_.drawables;
    awaitingSwap_.push_back(s);
}

void CablePresenter::drawTexture()
{
    if (!haveTexture_)
        return;
    const auto c = viewer_->config();
    const double vw = width(), vh = height();
    if (vw <= 0 || vh <= 0 || c.width == 0 || c.height == 0)
        return;
    // What falls outside the view is clipped, black elsewhere.
    const QRectF r = pictureRect();
    const auto nx = [vw](double x) { return float(x / vw * 2 - 1); };
    const auto ny = [vh](double y) { return float(1 - y / vh * 2); };
    const GLfloat pos[] = { nx(r.left()), ny(r.bottom()), nx(r.right()), ny(r.bottom()), nx(r.left()),
        ny(r.top()), nx(r.right()), ny(r.top()) };
    const GLfloat uv[] = { 0, 1, 1, 1, 0, 0, 1, 0 };
    program_->bind();
    glActiveTexture(GL_TEXTURE0);
    glBindTexture(GL_TEXTURE_2D, texture_);
    program_->setUniformValue("tex", 0);
    const int p = program_->attributeLocation("pos"), t = program_->attributeLocation("uv");
    program_->enableAttributeArray(p);
    program_->enableAttributeArray(t);
    program_->setAttributeArray(p, pos, 2);
    program_->setAttributeArray(t, uv, 2);
    glDrawArrays(GL_TRIANGLE_STRIP, 0, 4);
    program_->disableAttributeArray(p);
    program_->disableAttributeArray(t);
    program_->release();
}

QRectF CablePresenter::pictureRect() const
{
    const auto c = viewer_->config();
    // The video view's layout, so the cable picture lands where the encoded one did.
    using Layout = parlane::VideoView::LayoutMode;
    return parlane::VideoView::rendererRect(QSizeF(width(), height()),
        QSizeF(double(c.width), double(c.height)),
        fitMode_ == PictureFitMode::fill         ? Layout::fill
            : fitMode_ == PictureFitMode::actual ? Layout::actual
                                                 : Layout::fit);
}

void CablePresenter::swapped()
{
    const double presented = cable::hostNow();
    std::lock_guard g(lock_);
    for (auto& s : awaitingSwap_) {
        ++presentedCount_;
        ++shownTotal_;
        s.presented = presented;
        if (samples_.size() < kMaxSamples)
            samples_.push_back(s);
    }
    awaitingSwap_.clear();
}

CablePresenter::Drained CablePresenter::results() const
{
    std::lock_guard g(lock_);
    return { samples_, presentedCount_, skippedCount_ };
}

CablePresenter::Drained CablePresenter::drain()
{
    std::lock_guard g(lock_);
    Drained d { samples_, presentedCount_, skippedCount_ };
    samples_.clear();
    presentedCount_ = skippedCount_ = 0;
    return d;
}

cable::CablePacing::Asks CablePresenter::drainAsks()
{
    std::lock_guard g(lock_);
    return std::exchange(asks_, {});
}

uint64_t CablePresenter::shownTotal() const
{
    std::lock_guard g(lock_);
    return shownTotal_;
}

} // namespace kovra::viewer
