#include "app/ui/open/native_seat_binding.h"

#include "app/shell/diag_log.h"
#include "app/shell/theme_store.h"
#include "app/ui/session/session_window.h"
#include "app/viewer/control/control_channel.h"
#include "app/viewer/open/native_session.h"
#include "app/viewer/open/session_input.h"
#include "app/viewer/open/tarnwell_picker.h"
#include "app/viewer/picture/tarnwell_surface.h"
#include "app/viewer/seams/session_telemetry.h"
#include "app/viewer/support/viewer_clock.h"
#include "app/viewer/teleport/tarnwell_navigator.h"
#include "app/viewer/web/clipboard_bridge.h"

#include <QGuiApplication>
#include <QPointer>
#include <QScreen>
#include <QTimer>
#include <QWindow>

#include <utility>

namespace kovra::viewer {

QWidget* NativeSeatBinding::makePicture(const std::shared_ptr<NativeSession>& session, bool controlOn)
{
    return new TarnwellSurface(session, session, ThemeStore::shared(), controlOn);
}

NativeSeatBinding::NativeSeatBinding(ui::SessionWindow& window, std::shared_ptr<NativeSession> session,
    SessionInput* input, bool sizeToPicture)
    : QObject(&window)
    , window_(window)
    , session_(std::move(session))
    , clip_(std::make_shared<web::ClipboardBridge>())
    , input_(input)
{
    // The screen's one road for control texts, and its reconnect and control switch, end at the
    // seat; the bridge holds the session weakly (the screen may outlive the session's stop).
    const std::weak_ptr<NativeSession> weak = session_;
    auto& bridge = *window_.screen().bridge();
    bridge.nativeSend = [weak](const std::string& json) {
        const auto session = weak.lock();
        return session && session->sendClipJSON(json);
    };
    bridge.nativeReconnect = [weak] {
        if (const auto session = weak.lock())
            session->reconnectNow();
    };
    // The ribbon's App Switcher item holds the host's switcher open as a held Command-Tab would;
    // launching an app from the bar lets a held switcher go first.
    bridge.appSwitcherPress = [weak] {
        if (const auto session = weak.lock())
            session->channel().appSwitcherEvent(control::AppSwitcherHold::Event::press);
    };
    bridge.appSwitcherCancel = [weak] {
        if (const auto session = weak.lock())
            session->channel().appSwitcherEvent(control::AppSwitcherHold::Event::interrupt);
    };
    auto switcherOpen = std::make_shared<bool>(false);
    window_.screen().setAppSwitcherOpen([switcherOpen] { return *switcherOpen; });
    session_->channel().appSwitcherChanged
        = [switcherOpen, screen = QPointer<ui::SessionScreen>(&window_.screen())](bool open) {
              *switcherOpen = open;
              if (screen)
                  screen->refreshFigures();
          };
    bridge.lastFrameAt = [weak]() -> std::optional<double> {
        const auto session = weak.lock();
        const auto age = session ? session->frameAge() : std::nullopt;
        if (!age)
            return std::nullopt;
        return Clock::system().uptime() - *age;
    };
    // No picture while the session waits out or runs a rejoin, or lost the room it had joined.
    bridge.pictureLost = [weak] {
        const auto session = weak.lock();
        if (!session)
            return false;
        const TarnwellController& c = session->controller();
        return c.linkTroubleAttempt->has_value()
            || (c.connectedAt && c.phase->kind != TarnwellController::PhaseKind::live);
    };
    // The bar's colours follow the trouble as it starts and ends, not only the next figures.
    troubleWatch_ = session_->controller().linkTroubleAttempt.subscribe(
        [screen = QPointer<ui::SessionScreen>(&window_.screen())](const auto&) {
            if (screen)
                screen->refreshFigures();
        });
    // The ribbon's window button shows or hides this session's window navigator (the window
    // picker in a panel over the picture).
    window_.screen().setOpenTarnwell(
        [weak] {
            if (const auto session = weak.lock())
                teleport::TarnwellNavigator::shared().toggle(session->channel().deviceName());
        },
        [weak] {
            const auto session = weak.lock();
            return session && session->hostCapable("coherence");
        });
    // A new session starts with its navigator closed, whatever an earlier session with this host
    // left open.
    teleport::TarnwellNavigator::shared().close(session_->channel().deviceName());
    if (auto* surface = qobject_cast<TarnwellSurface*>(window_.screen().picture())) {
        const std::string key = session_->channel().deviceName();
        const auto deviceId = session_->controller().deviceId;
        surface->setNavigator(
            [weak, key, deviceId](QWidget* parent, std::function<void()> close) -> QWidget* {
                return new teleport::TarnwellPicker(
                    teleport::PickerPort::of(weak), key, deviceId, std::move(close), parent);
            },
            [key] { teleport::TarnwellNavigator::shared().close(key); });
        connect(&teleport::TarnwellNavigator::shared(), &teleport::TarnwellNavigator::changed, surface,
            &TarnwellSurface::refresh);
    }
    // The host says it lends windows only after the join: the bar takes its window button then.
    auto* offerWatch = new QTimer(this);
    offerWatch->setInterval(1000);
    connect(offerWatch, &QTimer::timeout, this, [this, weak, offerWatch, offered = false]() mutable {
        const auto session = weak.lock();
        const bool now = session && session->hostCapable("coherence");
        if (now == offered)
            return;
        offered = now;
        window_.screen().recomposeBar();
        if (!session)
            offerWatch->stop();
    });
    offerWatch->start();
    bridge.controlChanged = [weak](bool on) {
        if (const auto session = weak.lock())
            session->setControlOn(on);
    };
    // The clipboard: pushes (the menu, the bar, the paste chord) leave on the session's clipboard
    // road; the host's copies and notices come back to the bridge through the session.
    clip_->nativeSend = [weak](const std::string& json) {
        const auto session = weak.lock();
        return session && session->sendClipJSON(json);
    };
    bridge.sendClipboard = [clip = std::weak_ptr<web::ClipboardBridge>(clip_)](bool quiet, bool force) {
        if (const auto held = clip.lock())
            held->sendClipboard(quiet, force);
    };
    // The trouble pill and card keep clear of the bar floating over the picture; a press on the
    // card is the person's Reconnect, as the log of the picture's return says.
    if (auto* surface = qobject_cast<TarnwellSurface*>(window_.screen().picture())) {
        surface->setChromeCover([screen = QPointer<ui::SessionScreen>(&window_.screen())] {
            return screen ? screen->barOverPicture() : QRect();
        });
        surface->setOnReconnectPressed(
            [] { SessionTelemetry::shared().reconnectRequested("Reconnect on the session's card"); });
        // The session the other side ended is covered by its card at once: until the surface's
        // next tick the host's frames, still arriving while the seat leaves, would show as live.
        endedWatch_ = session_->controller().endedReason.subscribe(
            [surface = QPointer<TarnwellSurface>(surface)](const std::optional<std::string>& reason) {
                if (surface && reason)
                    surface->refresh();
            });
    }
    session_->setClipboard(clip_);
    // Each push's outcome ("Clipboard sent", "queued", …) shows on the bar for a moment.
    clip_->onNotice = [screen = QPointer<ui::SessionScreen>(&window_.screen())](
                          const std::optional<std::string>& notice) {
        if (screen)
            screen->setNotice(notice);
    };
    // The cable picture covers the encoded one while it is live.
    session_->onCablePicture = [screen = QPointer<ui::SessionScreen>(&window_.screen())](QWidget* view) {
        auto* surface = screen ? qobject_cast<TarnwellSurface*>(screen->picture()) : nullptr;
        if (surface)
            surface->screen()->setCablePicture(view);
    };
    clip_->startTimers();

    if (sizeToPicture) {
        firstPicture_ = new QTimer(this);
        firstPicture_->setInterval(200);
        connect(firstPicture_, &QTimer::timeout, this, [this] { sizeToFirstPicture(); });
        firstPicture_->start();
    }
    if (input_) {
        input_->attach(&window_, session_);
        // Whoever stops the session (this window, its picture, the host), owed ups go out first.
        session_->onStopping = [this] { releaseInput(); };
    }
    connect(&window_, &ui::SessionWindow::closed, this, [this] {
        teleport::TarnwellNavigator::shared().close(session_->channel().deviceName());
        leave("window willClose");
        emit closed();
    });
}

NativeSeatBinding::~NativeSeatBinding()
{
    leave("the session window went away");
    session_->onStopping = nullptr;
    session_->onCablePicture = nullptr;
    clip_->nativeSend = nullptr;
}

void NativeSeatBinding::releaseInput()
{
    SessionInput* input = std::exchange(input_, nullptr);
    if (input)
        input->detach(&window_);
}

void NativeSeatBinding::leave(const std::string& reason)
{
    if (firstPicture_)
        firstPicture_->stop();
    // Keys still down on the host go up while the session can still send them.
    releaseInput();
    session_->stop(reason);
}

void NativeSeatBinding::sizeToFirstPicture()
{
    const auto picture = session_->livePictureSize();
    if (!picture)
        return;
    firstPicture_->stop();
    // Only a window that opened windowed and stays so: a resize on the way into full screen (or
    // while one is owed) would cut its way short.
    // A tab that joined an open host leaves the host's size alone; a host's first tab sizes it.
    auto& keeper = window_.keeper();
    const auto state = keeper.state();
    QWidget& top = *window_.window();
    if (keeper.lastDecision().kind != ui::OpeningDecision::Kind::windowed || keeper.owed() || state.fullScreen
        || state.minimized || top.isFullScreen() || window_.isJoinedTab())
        return;
    // One host pixel to one pixel where it fits: the screen takes the picture's size, the window
    // keeps its centre and stays on its screen.
    const QSize around = top.size() - window_.screen().size();
    QSize size = (picture->toSize() + around).expandedTo(top.minimumSize());
    const QScreen* screen
        = top.windowHandle() ? top.windowHandle()->screen() : QGuiApplication::primaryScreen();
    QRect frame(QPoint(), size);
    if (screen) {
        const QRect available = screen->availableGeometry();
        frame.setSize(size.boundedTo(available.size()));
        frame.moveCenter(top.geometry().center());
        frame.moveLeft(std::clamp(frame.left(), available.left(), available.right() + 1 - frame.width()));
        frame.moveTop(std::clamp(frame.top(), available.top(), available.bottom() + 1 - frame.height()));
    }
    top.setGeometry(frame);
    DiagLog::shared().log("session window: first picture from " + session_->controller().deviceName);
}

} // namespace kovra::viewer
