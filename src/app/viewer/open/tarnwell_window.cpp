#include "app/viewer/open/tarnwell_window.h"

#include "app/shell/diag_log.h"
#include "app/shell/platform_text_filter.h"
#include "app/viewer/control/control_channel.h"
#include "app/viewer/open/native_session.h"
#include "app/viewer/open/tarnwell_registry.h"
#include "app/viewer/picture/picture_scale.h"
#include "app/viewer/picture/tarnwell_input_view.h"
#include "app/viewer/support/window_frame_rules.h"
#include "app/viewer/support/window_framing.h"
#include "app/viewer/teleport/tarnwell_attention.h"
#include "app/viewer/teleport/tarnwell_open_windows.h"
#include "parlane/track/remote_video_track.h"
#include "parlane/track/track.h"
#include "parlane/views/video_view.h"
#include "platform/window_system.h"

#include <QApplication>
#include <QCloseEvent>
#include <QHBoxLayout>
#include <QLabel>
#include <QPushButton>
#include <QScreen>
#include <QTimer>
#include <QVBoxLayout>
#include <QWindow>

#include <map>

namespace kovra::viewer::teleport {

namespace {

std::map<std::string, QPointer<TarnwellWindow>>& openWindows()
{
    static std::map<std::string, QPointer<TarnwellWindow>> map;
    return map;
}

void windowLog(const std::string& line)
{
    DiagLog::shared().log(line);
}

std::string rectText(const QRect& r)
{
    return std::to_string(r.width()) + "x" + std::to_string(r.height()) + " at " + std::to_string(r.x()) + ","
        + std::to_string(r.y());
}

constexpr int countdownSeconds = 45;
constexpr int dimsPolls = 32; // 0.25 s apart: a track has 8 s to report its size

// The virtual desktop in front, watched once for every torn-off window (X11: EWMH on a connection
// of its own; elsewhere nothing changes).
class DesktopWatch : public QObject {
    Q_OBJECT
public:
    static DesktopWatch& shared()
    {
        static DesktopWatch* watch = new DesktopWatch;
        return *watch;
    }
signals:
    void changed();

private:
    DesktopWatch()
    {
        if (QGuiApplication::platformName() != QLatin1String("xcb"))
            return;
        windows_ = platform::makeWindowSystem(platform::WindowSystemBackend::x11);
        if (windows_)
            windows_->watchDesktop([this](std::uint32_t) { emit changed(); });
    }
    std::unique_ptr<platform::WindowSystem> windows_;
};

} // namespace

WindowCard cardFor(bool controllerKnown, bool gone, bool trackPresent, bool overdue, bool resolveGaveUp)
{
    if (controllerKnown) {
        if (gone)
            return WindowCard::gone;
        if (trackPresent)
            return WindowCard::live;
        return overdue ? WindowCard::overdue : WindowCard::bringing;
    }
    return resolveGaveUp ? WindowCard::notFound : WindowCard::findingSession;
}

std::string goneText(const std::string& app, const std::optional<std::string>& reason)
{
    const std::string r = reason.value_or("");
    if (r == "closed")
        return app + " was closed on the other computer.";
    if (r == "attachFailed")
        return "Kovra could not open " + app + "'s window.";
    if (r == "noFrames")
        return app + "'s window never started sending.";
    if (r == "stopped")
        return app + "'s window stopped sending.";
    return app + " is no longer coming through.";
}

TarnwellWindow* TarnwellWindow::find(const std::string& key)
{
    auto& map = openWindows();
    auto it = map.find(key);
    return it == map.end() ? nullptr : it->second.data();
}

TarnwellWindow* TarnwellWindow::open(const TarnwellWindowRequest& request)
{
    if (auto* existing = find(request.windowKey())) {
        existing->show();
        existing->raise();
        existing->activateWindow();
        return existing;
    }
    auto* window = new TarnwellWindow(request);
    openWindows()[request.windowKey()] = window;
    window->show();
    return window;
}

TarnwellWindowScreen::TarnwellWindowScreen(std::uint32_t windowID, QWidget* parent)
    : QWidget(parent)
{
    video_ = new parlane::VideoView(this);
    video_->setLayoutMode(parlane::VideoView::LayoutMode::fit);
    video_->setRenderMode(parlane::VideoView::RenderMode::sampleBuffer);
    input_ = new TarnwellInputView(TarnwellSeat { TarnwellSeat::Window { windowID } }, this);
    input_->setObjectName(QStringLiteral("tarnwell-window-input"));
    // The input view maps positions through the size of the track the video view shows.
    input_->setLiveDims([video = QPointer<parlane::VideoView>(video_)]() -> std::optional<QSizeF> {
        if (!video || !video->track())
            return std::nullopt;
        auto dims = video->track()->dimensions();
        if (!dims || dims->width < 1 || dims->height < 1)
            return std::nullopt;
        return QSizeF(dims->width, dims->height);
    });
}

void TarnwellWindowScreen::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    video_->setGeometry(rect());
    input_->setGeometry(rect());
}

TarnwellWindow::TarnwellWindow(TarnwellWindowRequest request, QWidget* parent)
    : QWidget(parent, Qt::Window)
    , req_(std::move(request))
{
    setAttribute(Qt::WA_DeleteOnClose);
    setAttribute(Qt::WA_QuitOnClose, false);
    setObjectName(QStringLiteral("tarnwell-window"));
    PlatformTextFilter::keepWhole(this); // the remote window's own title
    setWindowTitle(QString::fromStdString(req_.display()));
    setMinimumSize(240, 200);
    resize(800, 600);
    setAutoFillBackground(true);
    QPalette black = palette();
    black.setColor(QPalette::Window, Qt::black);
    setPalette(black);

    screen_ = new TarnwellWindowScreen(req_.windowID, this);
    video_ = screen_->video();
    input_ = screen_->input();

    cardBox_ = new QWidget(this);
    cardBox_->setObjectName(QStringLiteral("tarnwell-card"));
    cardBox_->setStyleSheet(
        QStringLiteral("#tarnwell-card { background: rgba(0,0,0,153); border-radius: "
                       "10px; } QLabel { color: rgba(255,255,255,217); } QPushButton { color: white; "
                       "font-weight: 500; }"));
    auto* column = new QVBoxLayout(cardBox_);
    column->setContentsMargins(22, 22, 22, 22);
    column->setSpacing(12);
    cardText_ = new QLabel(cardBox_);
    cardText_->setObjectName(QStringLiteral("tarnwell-card-text"));
    cardText_->setWordWrap(true);
    cardText_->setAlignment(Qt::AlignCenter);
    column->addWidget(cardText_);
    auto* row = new QHBoxLayout;
    row->setSpacing(14);
    retryButton_ = new QPushButton(QStringLiteral("Try again"), cardBox_);
    closeButton_ = new QPushButton(QStringLiteral("Close now"), cardBox_);
    keepButton_ = new QPushButton(QStringLiteral("Keep open"), cardBox_);
    for (auto* b : { retryButton_, closeButton_, keepButton_ }) {
        b->setFlat(true);
        row->addWidget(b);
    }
    column->addLayout(row);
    countdownText_ = new QLabel(cardBox_);
    countdownText_->setAlignment(Qt::AlignCenter);
    column->addWidget(countdownText_);
    connect(retryButton_, &QPushButton::clicked, this, [this] { retry(); });
    connect(closeButton_, &QPushButton::clicked, this, [this] { close(); });
    connect(keepButton_, &QPushButton::clicked, this, [this] {
        closingIn_.reset();
        windowLog("tarnwell: " + req_.windowKey() + " kept open by hand; the countdown is off");
        tick();
    });

    inputNote_ = new QLabel(this);
    inputNote_->setObjectName(QStringLiteral("tarnwell-input-note"));
    inputNote_->setWordWrap(true);
    inputNote_->setStyleSheet(QStringLiteral("#tarnwell-input-note { background: rgba(40,40,44,235); color: "
                                             "white; border-radius: 8px; padding: 8px 12px; }"));
    inputNote_->hide();

    banner_ = new QWidget(this);
    banner_->setObjectName(QStringLiteral("tarnwell-banner"));
    banner_->setStyleSheet(
        QStringLiteral("#tarnwell-banner { background: rgba(40,40,44,245); border: 1px solid "
                       "rgba(255,255,255,40); border-radius: 9px; } QLabel { color: white; }"));
    new QVBoxLayout(banner_);
    banner_->hide();
    connect(&TarnwellAttentionCenter::shared(), &TarnwellAttentionCenter::changed, this,
        [this] { showAlerts(); });
    connect(&TarnwellAttentionCenter::shared(), &TarnwellAttentionCenter::raised, this,
        [this](const QString& key, quint32 parent) {
            if (key.toStdString() == req_.sessionKey && parent == req_.windowID)
                QApplication::alert(this); // the window manager's urgency hint
        });

    ticker_ = new QTimer(this);
    ticker_->setInterval(250);
    connect(ticker_, &QTimer::timeout, this, [this] { tick(); });
    shapeAsk_ = new QTimer(this);
    shapeAsk_->setSingleShot(true);
    shapeAsk_->setInterval(50);
    connect(shapeAsk_, &QTimer::timeout, this, [this] { askForShape(); });
    // The picture stays sharp across screens: a new screen relays the picture out again.
    connect(qApp, &QGuiApplication::screenAdded, this, [this] { layoutOverlays(); });
    // Once a second the picture's scale is checked against its window's, and put back when it
    // drifted (a move the window's own signals missed).
    healTimer_ = new QTimer(this);
    healTimer_->setInterval(1000);
    connect(healTimer_, &QTimer::timeout, this, [this] {
        if (!TarnwellPictureScale::enforce(*video_))
            return;
        layoutOverlays();
        windowLog("tarnwell: window " + std::to_string(req_.windowID) + " picture scale self-healed — "
            + TarnwellPictureScale::describe(*video_, *this));
    });
}

TarnwellWindow::~TarnwellWindow()
{
    *alive_ = false;
    auto& map = openWindows();
    if (auto it = map.find(req_.windowKey()); it != map.end() && (it->second == this || !it->second))
        map.erase(it);
}

bool TarnwellWindow::eventFilter(QObject* watched, QEvent* event)
{
    if (!fitted_ && watched == windowHandle() && event->type() == QEvent::Expose
        && windowHandle()->isExposed()) {
        fitted_ = true;
        whenFramed(*this, *this, [this] { fitInWorkArea(); });
    }
    return QWidget::eventFilter(watched, event);
}

void TarnwellWindow::fitInWorkArea()
{
    const QScreen* shown = screen();
    if (!shown)
        return;
    const QRect client = geometry();
    const QRect area = shown->availableGeometry();
    const QRect fitted = clientInWorkArea(client, frameMarginsOf(*this), area);
    if (fitted == client)
        return;
    windowLog("tarnwell: " + req_.windowKey() + " placed inside the work area " + rectText(area) + ": "
        + rectText(client) + " -> " + rectText(fitted));
    setGeometry(fitted);
}

void TarnwellWindow::showEvent(QShowEvent* event)
{
    QWidget::showEvent(event);
    if (shown_)
        return;
    shown_ = true;
    // The window manager places the window where it likes, part of it off the screen when it is
    // larger than the room there: it is put back inside once its frame is known.
    if (windowHandle())
        windowHandle()->installEventFilter(this);
    QPointer<TarnwellWindow> self(this);
    TarnwellOpenWindows::shared().registerWindow(req_, [self] {
        if (self)
            self->close();
    });
    resolveController();
    QTimer::singleShot(12000, this, [this] {
        arrivalOverdue_ = true;
        tick();
    });
    ticker_->start();
    followWindow();
    tick();
    input_->setFocus();
}

void TarnwellWindow::closeEvent(QCloseEvent* event)
{
    if (!closing_) {
        closing_ = true;
        if (auto s = session())
            s->channel().detach(req_.windowID);
        TarnwellOpenWindows::shared().forget(req_);
        TarnwellAttentionCenter::shared().forgetParent(req_.windowID, req_.sessionKey);
    }
    QWidget::closeEvent(event);
}

void TarnwellWindow::resizeEvent(QResizeEvent* event)
{
    QWidget::resizeEvent(event);
    layoutOverlays();
    TarnwellPictureScale::enforce(*video_);
    logGeometryIfChanged("layout", false);
    shapeAsk_->start();
}

void TarnwellWindow::followWindow()
{
    for (const auto& c : windowWatch_)
        disconnect(c);
    windowWatch_.clear();
    healTimer_->stop();
    QWindow* w = windowHandle();
    if (!w)
        return;
    // The backing scale follows the screen's pixel density (Qt has no event for it before 6.6).
    const auto watchScreen = [this](QScreen* screen) {
        if (screenWatch_)
            disconnect(screenWatch_);
        if (screen)
            screenWatch_ = connect(screen, &QScreen::logicalDotsPerInchChanged, this,
                [this] { heal("backing changed", false); });
    };
    watchScreen(w->screen());
    windowWatch_.push_back(connect(w, &QWindow::screenChanged, this, [this, watchScreen](QScreen* screen) {
        watchScreen(screen);
        heal("screen changed", true);
        askForShape();
    }));
    windowWatch_.push_back(
        connect(w, &QWindow::visibilityChanged, this, [this] { heal("occlusion changed", true); }));
    windowWatch_.push_back(connect(
        &DesktopWatch::shared(), &DesktopWatch::changed, this, [this] { heal("space changed", true); }));
    healTimer_->start();
}

void TarnwellWindow::heal(const std::string& reason, bool force)
{
    TarnwellPictureScale::enforce(*video_);
    layoutOverlays();
    video_->update();
    logGeometryIfChanged(reason, force);
}

void TarnwellWindow::logGeometryIfChanged(const std::string& reason, bool force)
{
    std::optional<QSize> dims;
    if (bound_)
        if (auto d = bound_->dimensions())
            dims = QSize(d->width, d->height);
    const std::string line = TarnwellPictureScale::describe(*video_, *this, dims ? &*dims : nullptr);
    if (!force && line == lastGeometry_)
        return;
    lastGeometry_ = line;
    windowLog("tarnwell: window " + std::to_string(req_.windowID) + " geometry (" + reason + ") — " + line);
}

void TarnwellWindow::pollDims(std::weak_ptr<parlane::Track> weak)
{
    const auto track = weak.lock();
    if (!track || track != bound_)
        return;
    if (const auto d = track->dimensions(); d && d->width >= 1 && d->height >= 1) {
        input_->setVideoDims(QSizeF(d->width, d->height));
        return;
    }
    if (dimsAttempts_ >= dimsPolls) {
        windowLog("tarnwell: window " + std::to_string(req_.windowID) + " never reported video dimensions "
            + "after ~8s; input into this window cannot be normalised and will "
            + "be dropped. The picture is unaffected.");
        return;
    }
    ++dimsAttempts_;
    QTimer::singleShot(250, this, [this, weak] { pollDims(weak); });
}

void TarnwellWindow::layoutOverlays()
{
    screen_->setGeometry(rect());
    const int w = std::min(width() - 48, 420);
    const int cardWidth = std::max(120, w);
    cardBox_->setFixedWidth(cardWidth);
    // The message keeps the height its wrapped lines need inside the card's padding.
    cardText_->setMinimumHeight(cardText_->heightForWidth(cardWidth - 44));
    cardBox_->layout()->invalidate();
    cardBox_->adjustSize();
    cardBox_->move((width() - cardBox_->width()) / 2, (height() - cardBox_->height()) / 2);
    banner_->setFixedWidth(std::max(100, width() - 16));
    banner_->adjustSize();
    banner_->move(8, 8);
    if (!inputNote_->text().isEmpty()) {
        inputNote_->setFixedWidth(std::max(100, width() - 16));
        inputNote_->setFixedHeight(std::max(1, inputNote_->heightForWidth(inputNote_->width())));
        inputNote_->move(8, height() - inputNote_->height() - 8);
    }
}

void TarnwellWindow::resolveController()
{
    if (auto s = TarnwellRegistry::session(req_.sessionKey)) {
        session_ = s;
        hadSession_ = true;
        input_->setController(s->inputSeat());
        s->channel().attach(req_.windowID);
        tick();
        askForShape();
        return;
    }
    const bool byHand = TarnwellOpenWindows::shared().requestedThisRun.contains(req_.windowKey());
    const int limit = byHand ? 40 : 400;
    if (resolveAttempts_ < limit) {
        ++resolveAttempts_;
        QTimer::singleShot(150, this, [this] {
            if (!session())
                resolveController();
        });
        return;
    }
    windowLog("tearoff: GAVE UP finding the session for " + req_.sessionKey + " after "
        + std::to_string(resolveAttempts_) + " attempts; window " + std::to_string(req_.windowID)
        + " was never attached");
    resolveGaveUp_ = true;
    tick();
}

void TarnwellWindow::bindTrack()
{
    std::shared_ptr<parlane::Track> found;
    if (auto s = session())
        for (const auto& [name, track] : s->controller().windowTracks)
            if (isTrackOfWindow(name, req_.bundleID, req_.windowID))
                found = track;
    if (found == bound_)
        return;
    bound_ = found;
    pictureShown_ = false;
    video_->setTrack(found);
    dimsAttempts_ = 0;
    if (found)
        pollDims(found);
    else
        input_->setVideoDims(QSizeF(0, 0));
    windowLog("tarnwell: window " + std::to_string(req_.windowID) + (found ? " track bound" : " track lost"));
}

void TarnwellWindow::tick()
{
    auto s = session();
    // The session closed under the window: nothing will bring it back by itself.
    if (!s && hadSession_)
        resolveGaveUp_ = true;
    bindTrack();
    if (bound_ && !pictureShown_ && video_->isRendering()) {
        pictureShown_ = true;
        windowLog("tarnwell: window " + std::to_string(req_.windowID) + " first frame shown");
    }
    bool gone = false;
    std::optional<std::string> reason;
    if (s) {
        const auto& st = s->channel().state();
        gone = st.goneWindowIDs.contains(req_.windowID);
        if (auto it = st.goneReasonByID.find(req_.windowID); it != st.goneReasonByID.end())
            reason = it->second;
        // The host tells once per spell; the note stays 10 s.
        if (auto it = st.inputRefusedByID.find(req_.windowID);
            it != st.inputRefusedByID.end() && it->second.first != inputNoteShown_) {
            inputNoteShown_ = it->second.first;
            inputNote_->setText(QString::fromStdString(it->second.second));
            inputNote_->show();
            layoutOverlays();
            inputNote_->raise();
            QTimer::singleShot(10'000, inputNote_, [note = inputNote_, shown = inputNoteShown_, this] {
                if (inputNoteShown_ == shown)
                    note->hide();
            });
        }
    }
    const auto before = card_;
    card_ = cardFor(s != nullptr, gone, bound_ != nullptr, arrivalOverdue_, resolveGaveUp_);
    const std::string app = req_.appName;
    switch (card_) {
    case WindowCard::live:
        cardBox_->hide();
        // The window came back: a countdown running for it stops.
        if (closingIn_) {
            closingIn_.reset();
            terminalArmed_ = false;
            windowLog("tarnwell: " + req_.windowKey() + " came back; the countdown is off");
        }
        break;
    case WindowCard::findingSession:
        cardText_->setText(QString::fromStdString("Finding the session for " + app + "…"));
        break;
    case WindowCard::bringing:
        cardText_->setText(QString::fromStdString("Bringing " + app + " over…"));
        break;
    case WindowCard::overdue:
        cardText_->setText(QString::fromStdString(app
            + " is connected, but no picture has arrived.\nThe session is "
              "fine. The other computer has not started sending this window."));
        break;
    case WindowCard::gone:
        cardText_->setText(QString::fromStdString(goneText(app, reason)));
        break;
    case WindowCard::notFound:
        cardText_->setText(QString::fromStdString("Could not find the session for " + app + " on "
            + req_.sessionKey + ". It may have ended, or it may not have finished waking up."));
        break;
    }
    const bool terminal = card_ == WindowCard::gone || card_ == WindowCard::notFound;
    if (card_ != WindowCard::live) {
        retryButton_->setVisible(terminal || card_ == WindowCard::overdue);
        closeButton_->setVisible(terminal);
        keepButton_->setVisible(terminal && closingIn_.has_value());
        countdownText_->setVisible(terminal && closingIn_.has_value());
        if (closingIn_)
            countdownText_->setText(QStringLiteral("Closing in %1s").arg(*closingIn_));
        cardBox_->show();
        cardBox_->raise();
    }
    if (before != card_)
        layoutOverlays();
    if (terminal)
        armTerminal();
    banner_->raise();
}

void TarnwellWindow::armTerminal()
{
    if (terminalArmed_)
        return;
    terminalArmed_ = true;
    TarnwellOpenWindows::shared().markOrphaned(req_.windowKey());
    if (TarnwellOpenWindows::shared().requestedThisRun.contains(req_.windowKey())) {
        windowLog("tarnwell: " + req_.windowKey()
            + " is dead and was opened by hand this run; offering the way out, closing in "
            + std::to_string(countdownSeconds) + "s");
        closingIn_ = countdownSeconds;
        countdownTick();
    } else {
        windowLog("tarnwell: reaping " + req_.windowKey()
            + " — restored with no session behind it, and nobody opened it this run");
        QTimer::singleShot(0, this, [this] { close(); });
    }
}

void TarnwellWindow::countdownTick()
{
    if (!closingIn_)
        return;
    if (*closingIn_ < 1) {
        windowLog("tarnwell: " + req_.windowKey() + " closed itself; nothing came back and nobody kept it");
        close();
        return;
    }
    const int seen = *closingIn_;
    QTimer::singleShot(1000, this, [this, seen] {
        if (!closingIn_)
            return;
        closingIn_ = seen - 1;
        countdownText_->setText(QStringLiteral("Closing in %1s").arg(*closingIn_));
        countdownTick();
    });
}

void TarnwellWindow::retry()
{
    closingIn_.reset();
    terminalArmed_ = false;
    resolveGaveUp_ = false;
    arrivalOverdue_ = false;
    resolveAttempts_ = 0;
    if (auto s = session())
        s->channel().detach(req_.windowID);
    else {
        hadSession_ = false;
        resolveController();
    }
    QTimer::singleShot(400, this, [this] {
        if (auto s = session())
            s->channel().attach(req_.windowID);
        QTimer::singleShot(12000, this, [this] {
            arrivalOverdue_ = true;
            tick();
        });
    });
    tick();
}

void TarnwellWindow::askForShape()
{
    auto s = session();
    if (!s)
        return;
    const double scale = screen() ? screen()->devicePixelRatio() : 2.0;
    // The channel waits 0.3 s after the last ask and skips sizes within 12 points of the last.
    s->channel().requestShape(req_.windowID, width(), height(), scale,
        QSysInfo::machineHostName().isEmpty() ? std::string("Mac")
                                              : QSysInfo::machineHostName().toStdString());
}

void TarnwellWindow::showAlerts()
{
    const auto alerts = TarnwellAttentionCenter::shared().alertsFor(req_.windowID, req_.sessionKey);
    auto* column = static_cast<QVBoxLayout*>(banner_->layout());
    while (auto* item = column->takeAt(0)) {
        delete item->widget();
        delete item;
    }
    for (const auto& alert : alerts) {
        auto* row = new QWidget(banner_);
        auto* h = new QHBoxLayout(row);
        h->setContentsMargins(4, 2, 4, 2);
        auto* text = new QLabel(
            QString::fromStdString(alert.message() + "\nIt is on the other computer's screen, not this one."),
            row);
        text->setObjectName(QStringLiteral("tarnwell-alert"));
        text->setWordWrap(true);
        h->addWidget(text, 1);
        auto* bring = new QPushButton(QStringLiteral("Bring it over"), row);
        bring->setFlat(true);
        auto* dismiss = new QPushButton(QStringLiteral("✕"), row);
        dismiss->setFlat(true);
        dismiss->setToolTip(QStringLiteral("Dismiss"));
        h->addWidget(bring);
        h->addWidget(dismiss);
        connect(dismiss, &QPushButton::clicked, this, [alert] {
            QTimer::singleShot(0,
                [alert] { TarnwellAttentionCenter::shared().clear(alert.sheet.windowID, alert.sessionKey); });
        });
        connect(bring, &QPushButton::clicked, this, [alert] {
            QTimer::singleShot(0, [alert] {
                TarnwellWindowRequest sheet { alert.sessionKey, alert.sheet.windowID, alert.sheet.bundleID,
                    alert.sheet.appName, alert.sheet.title };
                TarnwellOpenWindows::shared().requestedThisRun.insert(sheet.windowKey());
                TarnwellWindow::open(sheet);
                TarnwellAttentionCenter::shared().clear(alert.sheet.windowID, alert.sessionKey);
            });
        });
        column->addWidget(row);
    }
    banner_->setVisible(!alerts.empty());
    layoutOverlays();
    banner_->raise();
}

} // namespace kovra::viewer::teleport

#include "tarnwell_window.moc"
