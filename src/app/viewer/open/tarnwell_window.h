// A torn-off window: one window of the viewed computer as a top-level window here. It finds its
// session by key, asks the host to attach the window, shows the window's own video track under an
// input view seated on that window, asks for a new shape when the person resizes it, and always
// says what is happening: finding the session, bringing the window over, overdue, gone (with a
// countdown when it was opened by hand), and dialogs the remote app opened over it.
#pragma once

#include "app/viewer/control/tarn_records.h"

#include <QPointer>
#include <QWidget>

#include <memory>
#include <optional>
#include <string>
#include <vector>

class QLabel;
class QPushButton;
class QTimer;
class QWidget;

namespace parlane {
class VideoView;
class Track;
} // namespace parlane

namespace kovra::viewer {
class NativeSession;
class TarnwellInputView;
} // namespace kovra::viewer

namespace kovra::viewer::teleport {

/// Which card the window shows; pure, from what it knows.
enum class WindowCard { findingSession, bringing, live, overdue, gone, notFound };
WindowCard cardFor(bool controllerKnown, bool gone, bool trackPresent, bool overdue, bool resolveGaveUp);
/// The end-of-life sentence for a gone reason.
std::string goneText(const std::string& appName, const std::optional<std::string>& reason);

/// The picture of one torn-off window: the window's video, and over it at the same size an input
/// view whose seat is that window, kept told of the size of the track the video shows.
class TarnwellWindowScreen : public QWidget {
    Q_OBJECT
public:
    TarnwellWindowScreen(std::uint32_t windowID, QWidget* parent);
    parlane::VideoView* video() const { return video_; }
    TarnwellInputView* input() const { return input_; }

protected:
    void resizeEvent(QResizeEvent* event) override;

private:
    parlane::VideoView* video_ = nullptr;
    TarnwellInputView* input_ = nullptr;
};

class TarnwellWindow : public QWidget {
    Q_OBJECT
public:
    explicit TarnwellWindow(TarnwellWindowRequest request, QWidget* parent = nullptr);
    ~TarnwellWindow() override;
    const TarnwellWindowRequest& request() const { return req_; }
    WindowCard card() const { return card_; }
    std::optional<int> closingIn() const { return closingIn_; }

    /// Opens (or brings forward) the torn-off window of a request.
    static TarnwellWindow* open(const TarnwellWindowRequest& request);
    /// The open torn-off window of a window key, if any.
    static TarnwellWindow* find(const std::string& key);

    /// The picture's geometry as last logged (empty before the first line).
    const std::string& lastGeometry() const { return lastGeometry_; }
    /// Polls of the bound track's size since it was bound.
    int dimsAttempts() const { return dimsAttempts_; }

protected:
    void showEvent(QShowEvent* event) override;
    void closeEvent(QCloseEvent* event) override;
    void resizeEvent(QResizeEvent* event) override;
    bool eventFilter(QObject* watched, QEvent* event) override;

private:
    /// Once its frame is known (first exposed): the whole frame inside the screen's work area.
    void fitInWorkArea();
    void resolveController();
    void tick();
    void bindTrack();
    void armTerminal();
    void countdownTick();
    void retry();
    void askForShape();
    void showAlerts();
    void layoutOverlays();
    void pollDims(std::weak_ptr<parlane::Track> track);
    void followWindow();
    /// Puts the picture back on its window's scale and relays it out; logs the geometry with
    /// `reason` (always when `force`, else only when it changed).
    void heal(const std::string& reason, bool force);
    void logGeometryIfChanged(const std::string& reason, bool force);
    std::shared_ptr<NativeSession> session() const { return session_.lock(); }

    TarnwellWindowRequest req_;
    std::weak_ptr<NativeSession> session_;
    TarnwellWindowScreen* screen_ = nullptr;
    parlane::VideoView* video_ = nullptr;
    TarnwellInputView* input_ = nullptr;
    QWidget* cardBox_ = nullptr;
    QLabel* cardText_ = nullptr;
    QLabel* countdownText_ = nullptr;
    QPushButton* retryButton_ = nullptr;
    QPushButton* closeButton_ = nullptr;
    QPushButton* keepButton_ = nullptr;
    QWidget* banner_ = nullptr;
    // The host's word that input to this window does not reach it, shown for a while.
    QLabel* inputNote_ = nullptr;
    uint64_t inputNoteShown_ = 0;
    QTimer* ticker_ = nullptr;
    QTimer* shapeAsk_ = nullptr;
    std::shared_ptr<parlane::Track> bound_;
    // The bound track's first frame was drawn (said once a binding).
    bool pictureShown_ = false;
    WindowCard card_ = WindowCard::findingSession;
    int resolveAttempts_ = 0;
    bool resolveGaveUp_ = false;
    bool arrivalOverdue_ = false;
    bool terminalArmed_ = false;
    bool shown_ = false;
    bool fitted_ = false;
    bool hadSession_ = false;
    bool closing_ = false;
    std::optional<int> closingIn_;
    int dimsAttempts_ = 0;
    std::string lastGeometry_;
    QTimer* healTimer_ = nullptr;
    std::vector<QMetaObject::Connection> windowWatch_;
    QMetaObject::Connection screenWatch_;
    std::shared_ptr<bool> alive_ = std::make_shared<bool>(true);
};

} // namespace kovra::viewer::teleport
