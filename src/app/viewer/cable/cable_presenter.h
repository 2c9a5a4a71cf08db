// Puts the cable picture on the screen: an OpenGL widget (through Qt) that uploads the viewer's
// newest applied surface into a texture and draws it as the picture fit lays it (fit, fill or
// actual size, like the video view), on each applied frame or redraw. "Presented" is when the buffer swap of
// that paint completed. It records a sample per presented frame and counts its draw requests for the
// statistics.
#pragma once

#include "app/viewer/support/picture_fit.h"
#include "cable/cable_pacing.h"
#include "cable/cable_viewer.h"

#include <QOpenGLFunctions>
#include <QOpenGLWidget>

#include <map>
#include <memory>
#include <mutex>
#include <vector>

class QOpenGLShaderProgram;

namespace kovra::viewer {

class CablePresenter final : public QOpenGLWidget, protected QOpenGLFunctions {
    Q_OBJECT
public:
    struct Options {
        bool displaySync = true; ///< swap interval 1 (else 0: each frame shown as drawn)
        int drawables = 2;
        bool sweep = false;
    };
    struct PresentSample {
        uint64_t frameId = 0;
        double captureTime = 0, recvDone = 0, presented = 0, asked = 0, got = 0, handed = 0, drawn = 0,
               committed = 0, scheduled = 0, gpuStart = 0;
        int drawableID = 0;
    };
    struct Drained {
        std::vector<PresentSample> samples;
        uint64_t presented = 0, skipped = 0;
    };

    /// Whether OpenGL can draw here at all (checked once per process).
    static bool canDraw();
    CablePresenter(std::shared_ptr<cable::CableViewer> viewer, Options options, QWidget* parent = nullptr);
    ~CablePresenter() override;

    /// Draws the current front frame even when it was drawn already.
    void redraw();
    /// How the picture meets the view from now on (fit at creation); redraws on a change.
    void setFitMode(PictureFitMode mode);
    PictureFitMode fitMode() const { return fitMode_; }
    /// Where the picture is drawn in the view, in the view's points (it may pass the view's edges).
    QRectF pictureRect() const;
    /// No more drawing; the surface hold is never taken again.
    void stop();
    Drained results() const;
    Drained drain();
    cable::CablePacing::Asks drainAsks();
    int drawables() const { return opt_.drawables; }
    bool displaySync() const { return opt_.displaySync; }
    bool swept() const { return opt_.sweep; }
    /// Frames put on the screen since creation.
    uint64_t shownTotal() const;

protected:
    void initializeGL() override;
    void paintGL() override;

private:
    struct Link;
    void frameArrived();
    void swapped();
    void drawTexture();

    const std::shared_ptr<cable::CableViewer> viewer_;
    const Options opt_;
    const std::shared_ptr<Link> link_;
    mutable std::mutex lock_;
    std::vector<PresentSample> samples_;
    uint64_t presentedCount_ = 0, skippedCount_ = 0, shownTotal_ = 0;
    cable::CablePacing::Asks asks_;
    bool running_ = true, forceRedraw_ = false;
    // Main thread only.
    PictureFitMode fitMode_ = PictureFitMode::fit;
    uint64_t lastShown_ = 0;
    double askedAt_ = 0;
    bool askPending_ = false;
    int sweepStep_ = 0, paints_ = 0;
    std::vector<PresentSample> awaitingSwap_;
    unsigned texture_ = 0;
    bool haveTexture_ = false, glOk_ = false;
    std::unique_ptr<QOpenGLShaderProgram> program_;
};

} // namespace kovra::viewer
