// The native session's picture: a video view of the screen track (or the cable picture) with the
// input view in front, and the session's eyes on its window: pixel size, scale, refresh rate,
// display, full screen, visibility (a window wholly covered by others is off screen) and closing.
// A timer at the screen's refresh rate stands in for the display link (X11 has none); its vsync
// figures are synthetic.
#pragma once

#include "app/shell/notification_center.h"
#include "app/viewer/picture/tarnwell_input_view.h"
#include "platform/window_cover.h"

#include <QPointer>
#include <QSizeF>
#include <QWidget>

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>

class QScreen;
class QTimer;

namespace parlane {
class Track;
class VideoView;
} // namespace parlane

namespace kovra::viewer {

/// What the picture needs of its session controller; the lead wires the real one.
class PictureSessionPort {
public:
    enum class ScreenEvent { displaysChanged, movedScreen, enteredFullScreen, exitedFullScreen };
    struct ViewMetrics {
        QSizeF pixelSize;
        double scale = 2.0;
        bool fullScreen = false;
        int screenHz = 60;
        std::uint32_t displayID = 0;
        bool operator==(const ViewMetrics&) const = default;
    };
    virtual ~PictureSessionPort() = default;
    virtual void setViewMetrics(const ViewMetrics& metrics) = 0;
    virtual void viewScreenEvent(ScreenEvent event) = 0;
    /// The window went on or off screen: the session updates its watch report and tells the host.
    virtual void windowVisibilityChanged(bool visible) = 0;
    virtual void stop(const std::string& reason) = 0;
    virtual std::shared_ptr<parlane::Track> videoTrack() const = 0;
    /// The cable picture's size while it is live, else the frame gate's size when known.
    virtual std::optional<QSizeF> livePictureSize() const = 0;
    virtual std::weak_ptr<InputSeatController> inputSeat() = 0;
    /// The picture's view painted with a frame for the first time.
    virtual void pictureShown() { }
    /// Whether the picture's view holds a frame to show (said when it changes, first at its making).
    virtual void pictureOnView(bool held) { (void)held; }
};

class TarnwellScreenContainer : public QWidget {
    Q_OBJECT
public:
    /// `displayIdOf` names a screen the way the host's display list does (0 when unknown).
    TarnwellScreenContainer(std::weak_ptr<PictureSessionPort> session,
        std::function<std::uint32_t(const QScreen*)> displayIdOf = {}, QWidget* parent = nullptr);
    ~TarnwellScreenContainer() override;

    /// Re-reads the session: the track (only when it changed) and the picture size.
    void refresh();
    void updateViewMetrics();
    /// The cable picture view, placed right below the input view; null removes it.
    void setCablePicture(QWidget* picture);
    TarnwellInputView* input() const { return input_; }
    parlane::VideoView* video() const { return video_; }
    /// Lays the picture (and maps the pointer) the way the picture fit mode says; the container
    /// starts with the process-wide mode and follows its changes.
    void setFitMode(PictureFitMode mode);
    /// The synthetic display link's period in milliseconds (0 while stopped).
    int presentPeriodMs() const;
    /// Connects the renderer's present probes to the process's present stages, once.
    static void wirePresentProbes();
    /// This computer's screens as the session numbers them: 1 + the screen's place among the
    /// application's screens, 0 for none; and the display server's name for such a number.
    static std::uint32_t screenNumber(const QScreen* screen);
    static std::optional<std::string> screenName(std::uint32_t number);

protected:
    void resizeEvent(QResizeEvent* event) override;
    void showEvent(QShowEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    void attachToWindow();
    void screenEvent(PictureSessionPort::ScreenEvent event);
    void presentTick();
    void notePictureOnView();

    std::weak_ptr<PictureSessionPort> session_;
    std::function<std::uint32_t(const QScreen*)> displayIdOf_;
    parlane::VideoView* video_;
    TarnwellInputView* input_;
    QPointer<QWidget> cablePicture_;
    QPointer<QWindow> window_;
    QTimer* presentLink_;
    std::vector<QMetaObject::Connection> windowConnections_;
    std::optional<bool> lastVisible_;
    std::unique_ptr<platform::WindowCover> cover_; // X11 only
    bool pictureShown_ = false;
    std::optional<bool> pictureOnView_;
    NotificationCenter::Observation fitWatch_;
};

} // namespace kovra::viewer
