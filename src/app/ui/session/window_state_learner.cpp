#include "app/ui/session/window_state_learner.h"

#include "app/viewer/support/window_frame_rules.h"
#include "app/viewer/support/window_framing.h"

#include <QCloseEvent>
#include <QEvent>
#include <QGuiApplication>
#include <QScreen>
#include <QWindow>

#include <algorithm>

namespace kovra::ui {
namespace {

constexpr double kFirstToggle = 0.25;
constexpr double kSecondToggle = 1.5;
constexpr double kVerdict = 3.0;
constexpr double kRetryGap = 3.5;
constexpr int kMaxTries = 6;
constexpr double kMinimizeCheck = 1.5;
constexpr double kSaveQuiet = 0.3;
constexpr double kScreensSettle = 1.5;
constexpr double kMovesApart = 3.0;
constexpr double kMoveTimeout = 8.0;
constexpr double kPlaceAfterExit = 0.4;
constexpr double kMoveAgain = 0.8;

// Moves home of every window start at least 3 s apart (uptime of the earliest next start).
double nextMoveAt = -1e18;

} // namespace

std::vector<DisplayArea> qtDisplayAreas(const std::map<std::string, platform::DisplayIdentity>& identities)
{
    std::vector<DisplayArea> out;
    const QScreen* primary = QGuiApplication::primaryScreen();
    auto screens = QGuiApplication::screens();
    std::stable_partition(
        screens.begin(), screens.end(), [primary](const QScreen* s) { return s == primary; });
    uint32_t number = 0;
    for (const QScreen* screen : screens) {
        DisplayArea area;
        const std::string name = screen->name().toStdString();
        if (const auto it = identities.find(name); it != identities.end()) {
            area.uuid = platform::displayUuidText(it->second, name);
            area.real = !platform::isVirtualDisplay(it->second);
        }
        area.number = ++number;
        area.frame = screen->geometry();
        area.visible = screen->availableGeometry();
        area.name = name;
        out.push_back(std::move(area));
    }
    return out;
}

WindowStateLearner::WindowStateLearner(Options options, Services services, QObject* parent)
    : QObject(parent)
    , options_(std::move(options))
    , services_(std::move(services))
{
}

WindowStateLearner::~WindowStateLearner()
{
    for (const auto& connection : screenWatch_)
        QObject::disconnect(connection);
    if (settle_)
        services_.timers.cancel(*settle_);
    if (saveTimer_)
        services_.timers.cancel(*saveTimer_);
    // A tab host's notices outlive any one of its tabs.
    if (window_ && binding_ == Binding::ownWindow)
        services_.windows.forget(windowId());
}

void WindowStateLearner::log(const std::string& line) const
{
    if (services_.log)
        services_.log(line);
}

std::string WindowStateLearner::title() const
{
    return window_ && !window_->windowTitle().isEmpty() ? window_->windowTitle().toStdString()
                                                        : options_.title;
}

platform::WindowSystem::WindowId WindowStateLearner::windowId() const
{
    return window_ ? static_cast<platform::WindowSystem::WindowId>(window_->winId()) : 0;
}

platform::WindowState WindowStateLearner::currentState() const
{
    if (!window_)
        return {};
    return services_.windows.state(windowId()).value_or(last_);
}

std::optional<std::string> WindowStateLearner::displayOfWindow() const
{
    if (!window_)
        return std::nullopt;
    const auto screens = services_.screens();
    const int index = screenIndexFor(window_->geometry(), screens);
    if (index < 0 || !screens[size_t(index)].real)
        return std::nullopt;
    return screens[size_t(index)].uuid;
}

void WindowStateLearner::record(const std::function<void(SessionDisplayState&)>& edit)
{
    auto record = SessionDisplayState::read(services_.defaults, options_.stateKey);
    edit(record);
    record.write(services_.defaults, options_.stateKey);
}

void WindowStateLearner::attach(QWidget* window, Binding binding)
{
    if (!window) {
        log("viewer: window attach deferred (view has no window yet)");
        return;
    }
    if (window_)
        return;
    window_ = window;
    binding_ = binding;
    window->installEventFilter(this);
    // Attached after it was shown: its frame is watched from here.
    if (window->windowHandle())
        window->windowHandle()->installEventFilter(this);
    if (!options_.title.empty())
        window->setWindowTitle(QString::fromStdString(options_.title));
    if (binding == Binding::joinedTab) {
        // The host stays where it is and as it is: nothing placed, no opening decision.
        last_ = currentState();
        watchWindow();
        log("viewer: '" + title() + "' joined the open session window as a tab");
        return;
    }

    auto stored = SessionDisplayState::read(services_.defaults, options_.stateKey);
    if (!options_.automatic && stored.minimized()) {
        stored.setMinimized(false);
        stored.write(services_.defaults, options_.stateKey);
    }
    const auto screens = services_.screens();
    std::optional<std::string> display;
    if (const auto placement = placeWindow(stored, screens, window->size())) {
        window->setGeometry(placement->frame);
        const DisplayArea& screen = screens[size_t(placement->screenIndex)];
        display = screen.uuid;
        log("viewer: '" + title() + "' placed on "
            + (screen.name.empty() ? "screen " + std::to_string(screen.number) : screen.name) + " ("
            + placement->how + ") frame=" + frameText(placement->frame));
    }

    attachedBefore_ = realDisplayIds(screens);
    if (auto* app = qobject_cast<QGuiApplication*>(QCoreApplication::instance())) {
        screenWatch_.push_back(
            connect(app, &QGuiApplication::screenAdded, this, [this] { screensChanged(); }));
        screenWatch_.push_back(
            connect(app, &QGuiApplication::screenRemoved, this, [this] { screensChanged(); }));
        screenWatch_.push_back(
            connect(app, &QGuiApplication::primaryScreenChanged, this, [this] { screensChanged(); }));
    }
    last_ = currentState();
    watchWindow();

    const std::string context = options_.automatic ? "Kovra opened it" : "he opened it";
    decision_ = decideOpening(
        stored, display, options_.automatic, options_.alwaysFullScreen, options_.alwaysForAll);
    switch (decision_.kind) {
    case OpeningDecision::Kind::stayMinimized:
        log("viewer: '" + title() + "' " + context + ": staying minimized (" + decision_.why + ")");
        minimizeQuietly(1);
        break;
    case OpeningDecision::Kind::windowed:
        log("viewer: '" + title() + "' " + context + ": windowed (" + decision_.why + ")");
        break;
    case OpeningDecision::Kind::fullScreen:
        if (last_.minimized)
            applyWhenBack_ = true;
        else
            enterFullScreen(decision_.why);
        break;
    }
}

void WindowStateLearner::watchWindow()
{
    if (!window_ || closed_)
        return;
    services_.windows.watch(windowId(),
        [this, token = std::weak_ptr<int>(alive_)](
            platform::WindowSystem::WindowId, const platform::WindowState& s) {
            if (!token.expired())
                onState(s);
        });
}

void WindowStateLearner::toggleFullScreenByHim(FullScreenAsk::Asker asker)
{
    if (!window_)
        return;
    const bool full = currentState().fullScreen;
    ask_ = FullScreenAsk { asker, services_.clock.uptime(), full };
    if (!full)
        owedWhy_.reset(); // his own entry replaces any owed one
    services_.windows.setFullScreen(windowId(), !full);
}

void WindowStateLearner::enterFullScreen(const std::string& why, const std::string& again)
{
    if (!window_ || closed_ || currentState().fullScreen)
        return;
    owedWhy_ = why;
    ++owedTries_;
    lastEnterAt_ = services_.clock.uptime();
    const uint64_t gen = ++enterGen_;
    log("viewer: full screen '" + title() + "' (" + why + ")"
        + (again.empty() ? "" : ", again now that " + again + ", try " + std::to_string(owedTries_) + " of 6")
        + " — toggling in 0.25s");
    const auto token = std::weak_ptr<int>(alive_);
    services_.timers.after(kFirstToggle, [this, token, gen] {
        if (!token.expired())
            toggleStep(gen, nullptr);
    });
    services_.timers.after(kSecondToggle, [this, token, gen] {
        if (!token.expired())
            toggleStep(gen, "still windowed at 1.5s, no enter in flight — toggling again");
    });
    services_.timers.after(kVerdict, [this, token, gen, why] {
        if (!token.expired())
            verdict(gen, why);
    });
}

void WindowStateLearner::toggleStep(uint64_t gen, const char* note)
{
    if (closed_ || !window_ || !window_->isVisible() || gen != enterGen_ || !owedWhy_ || fullScreenInFlight_
        || currentState().fullScreen)
        return;
    if (note)
        log("viewer: full screen '" + title() + "' " + note);
    ask_ = FullScreenAsk { FullScreenAsk::Asker::program, services_.clock.uptime(), false };
    services_.windows.setFullScreen(windowId(), true);
}

void WindowStateLearner::verdict(uint64_t gen, const std::string& why)
{
    if (closed_ || !window_)
        return;
    const bool full = currentState().fullScreen;
    log("viewer: full screen verdict for '" + title() + "' (" + why
        + "): " + (full ? "full screen" : "still windowed, owed until the window comes forward"));
    if (full || gen != enterGen_ || !owedWhy_)
        return;
    services_.timers.after(kRetryGap, [this, token = std::weak_ptr<int>(alive_), gen] {
        if (token.expired() || closed_ || !window_ || gen != enterGen_ || !owedWhy_)
            return;
        const double since = services_.clock.uptime() - lastEnterAt_;
        if (!currentState().fullScreen && owedTries_ < kMaxTries && since >= kRetryGap)
            enterFullScreen(*owedWhy_, "the last try did not take");
    });
}

void WindowStateLearner::minimizeQuietly(int tryNumber)
{
    if (!window_ || closed_)
        return;
    applyWhenBack_ = true;
    const uint64_t gen = ++minimizeGen_;
    const auto token = std::weak_ptr<int>(alive_);
    const auto step = [this, token, gen, tryNumber] {
        if (token.expired() || closed_ || !window_ || gen != minimizeGen_)
            return;
        if (!currentState().minimized) {
            kovraMinimizing_ = true;
            services_.windows.minimize(windowId());
        }
        services_.timers.after(kMinimizeCheck, [this, token, gen, tryNumber] {
            if (token.expired() || closed_ || !window_ || gen != minimizeGen_ || currentState().minimized)
                return;
            kovraMinimizing_ = false;
            log("viewer: '" + title() + "' did not minimize on try " + std::to_string(tryNumber)
                + (tryNumber < 2 ? "; trying once more" : "; left as it is"));
            if (tryNumber >= 2)
                applyWhenBack_ = false;
            else
                minimizeQuietly(tryNumber + 1);
        });
    };
    if (window_->isVisible())
        step();
    else
        services_.timers.after(0.3, step);
}

void WindowStateLearner::bringBack()
{
    if (window_ && !closed_)
        services_.windows.activate(windowId());
}

void WindowStateLearner::screensChanged()
{
    if (settle_)
        services_.timers.cancel(*settle_);
    settle_ = services_.timers.after(kScreensSettle, [this, token = std::weak_ptr<int>(alive_)] {
        if (token.expired())
            return;
        settle_.reset();
        goHomeIfAway();
    });
}

void WindowStateLearner::goHomeIfAway()
{
    if (!window_)
        return;
    const auto screens = services_.screens();
    const auto before = std::exchange(attachedBefore_, realDisplayIds(screens));
    if (closed_ || movingHome_)
        return;
    const int on = screenIndexFor(window_->geometry(), screens);
    const auto why = moveHomeWhy(before, screens, on);
    if (!why)
        return;
    for (const auto& screen : screens) {
        if (screen.real && screen.uuid) {
            startMoveHome(*screen.uuid, *why, false);
            return;
        }
    }
}

void WindowStateLearner::startMoveHome(const std::string& home, const std::string& why, bool hisOpen)
{
    movingHome_ = true;
    const uint64_t gen = ++moveGen_;
    const double now = services_.clock.uptime();
    const double at = std::max(nextMoveAt, now);
    nextMoveAt = at + kMovesApart;
    std::string name = "its screen";
    for (const auto& screen : services_.screens())
        if (screen.uuid == home)
            name = screen.name;
    log("viewer: '" + title() + "' moving home to " + name + ", the primary display (" + why + ")");
    const auto token = std::weak_ptr<int>(alive_);
    services_.timers.after(at - now, [this, token, gen, home, hisOpen] {
        if (!token.expired() && window_)
            moveWindow(gen, home, hisOpen);
    });
    services_.timers.after(at - now + kMoveTimeout, [this, token, gen] {
        if (!token.expired() && moveGen_ == gen)
            endMove("timed out");
    });
}

void WindowStateLearner::moveWindow(uint64_t gen, const std::string& home, bool hisOpen)
{
    if (closed_ || !movingHome_ || gen != moveGen_)
        return;
    if (!currentState().fullScreen) {
        if (fullScreenInFlight_) {
            services_.timers.after(
                kMoveAgain, [this, token = std::weak_ptr<int>(alive_), gen, home, hisOpen] {
                    if (!token.expired() && window_)
                        moveWindow(gen, home, hisOpen);
                });
            return;
        }
        placeHome(gen, home, hisOpen, false);
        return;
    }
    // Out of full screen first; the window is placed once the manager says it left.
    exitForMove_ = ExitForMove { gen, home, hisOpen };
    services_.windows.setFullScreen(windowId(), false);
}

void WindowStateLearner::placeHome(uint64_t gen, const std::string& home, bool hisOpen, bool wasFull)
{
    if (closed_ || !window_ || !movingHome_ || gen != moveGen_)
        return;
    const auto screens = services_.screens();
    const auto found = std::find_if(
        screens.begin(), screens.end(), [&](const DisplayArea& s) { return s.uuid == std::optional(home); });
    if (found == screens.end()) {
        endMove("home went away during the move");
        return;
    }
    const auto stored = SessionDisplayState::read(services_.defaults, options_.stateKey);
    window_->setGeometry(homeFrame(stored, *found, window_->size()));
    endMove("placed");
    const int on = screenIndexFor(window_->geometry(), screens);
    if (on < 0 || screens[size_t(on)].uuid != found->uuid)
        log("viewer: '" + title() + "' was placed for " + found->name + " and reads as on "
            + (on < 0 ? std::string("no screen") : screens[size_t(on)].name));
    const auto again
        = decideOpening(stored, home, !hisOpen, options_.alwaysFullScreen, options_.alwaysForAll, wasFull);
    if (again.kind == OpeningDecision::Kind::fullScreen)
        enterFullScreen(again.why + ", moved home to " + found->name);
    else
        log("viewer: '" + title() + "' moved home to " + found->name + ": windowed (" + again.why + ")");
}

void WindowStateLearner::endMove(const std::string& why)
{
    exitForMove_.reset();
    if (!movingHome_)
        return;
    movingHome_ = false;
    if (why != "placed" && window_)
        log("viewer: '" + title() + "' move home ended: " + why);
}

void WindowStateLearner::onState(const platform::WindowState& state)
{
    const platform::WindowState before = last_;
    last_ = state;
    if (closed_ || !window_)
        return;
    if (!before.fullScreen && state.fullScreen) {
        fullScreenInFlight_ = false;
        owedWhy_.reset();
        owedTries_ = 0;
        if (const auto display = displayOfWindow())
            record([&](SessionDisplayState& r) { r.setMode(DisplayMode::full, *display); });
    } else if (before.fullScreen && !state.fullScreen) {
        const ExitCause cause = classifyExit(ask_, services_.clock.uptime(), movingHome_, closed_);
        ask_.reset();
        const auto display = displayOfWindow();
        std::string saved = "not saved, so the next open on that display is unchanged";
        if (cause.his && display) {
            record([&](SessionDisplayState& r) { r.setMode(DisplayMode::windowed, *display); });
            saved = "saved as windowed on this display";
        }
        log("viewer: '" + title()
            + "' left full screen: " + (cause.his ? "the person's choice (" : "not the person's choice (")
            + cause.why + "); " + saved);
        fullScreenInFlight_ = false;
        if (owedWhy_) {
            owedWhy_.reset();
            log("viewer: full screen no longer owed for '" + title() + "': the window left full screen");
        }
        if (const auto move = std::exchange(exitForMove_, std::nullopt)) {
            services_.timers.after(kPlaceAfterExit, [this, token = std::weak_ptr<int>(alive_), m = *move] {
                if (!token.expired())
                    placeHome(m.gen, m.home, m.hisOpen, true);
            });
        }
        saveSoon();
    }
    if (!before.minimized && state.minimized) {
        record([](SessionDisplayState& r) { r.setMinimized(true); });
        log("viewer: '" + title() + "' minimized"
            + (kovraMinimizing_ ? " (Kovra reopened it the way he left it)"
                                : "; a reopen Kovra makes will keep it minimized"));
        kovraMinimizing_ = false;
    } else if (before.minimized && !state.minimized) {
        record([](SessionDisplayState& r) { r.setMinimized(false); });
        if (applyWhenBack_) {
            applyWhenBack_ = false;
            ++minimizeGen_;
            // He brought it back: the opening decision he would get now applies.
            const auto stored = SessionDisplayState::read(services_.defaults, options_.stateKey);
            const auto again = decideOpening(
                stored, displayOfWindow(), false, options_.alwaysFullScreen, options_.alwaysForAll);
            if (again.kind == OpeningDecision::Kind::fullScreen)
                enterFullScreen(again.why + ", he brought it back from the Dock");
        }
    }
}

void WindowStateLearner::saveSoon()
{
    if (saveTimer_)
        services_.timers.cancel(*saveTimer_);
    saveTimer_ = services_.timers.after(kSaveQuiet, [this, token = std::weak_ptr<int>(alive_)] {
        if (token.expired())
            return;
        saveTimer_.reset();
        save();
    });
}

void WindowStateLearner::save()
{
    if (!window_ || movingHome_)
        return;
    const platform::WindowState state = currentState();
    if (state.minimized)
        return;
    record([&](SessionDisplayState& r) {
        if (!state.fullScreen)
            r.saveFrame(window_->geometry(), displayOfWindow());
    });
}

void WindowStateLearner::sessionClosing()
{
    if (closed_)
        return;
    if (saveTimer_) {
        services_.timers.cancel(*saveTimer_);
        saveTimer_.reset();
        save();
    }
    closed_ = true;
    endMove("window closed");
    ++minimizeGen_;
    ++enterGen_;
    if (owedWhy_) {
        owedWhy_.reset();
        log("viewer: full screen no longer owed for '" + title() + "': window closed");
    }
}

bool WindowStateLearner::eventFilter(QObject* watched, QEvent* event)
{
    if (window_ && !frameFitted_ && binding_ != Binding::joinedTab && watched == window_->windowHandle()
        && event->type() == QEvent::Expose && window_->windowHandle()->isExposed()) {
        frameFitted_ = true;
        viewer::whenFramed(*window_, *this, [this] { fitFrameInWorkArea(); });
    }
    if (watched == window_) {
        switch (event->type()) {
        case QEvent::Show:
            // The frame is the window manager's, known once it framed the window: placed by its
            // client area alone, a window as big as the work area has its title bar off the top.
            if (!frameFitted_ && window_->windowHandle())
                window_->windowHandle()->installEventFilter(this);
            break;
        case QEvent::Move:
        case QEvent::Resize:
            if (!closed_)
                saveSoon();
            break;
        case QEvent::Close:
            sessionClosing();
            break;
        default:
            break;
        }
    }
    return QObject::eventFilter(watched, event);
}

void WindowStateLearner::fitFrameInWorkArea()
{
    if (!window_ || closed_ || currentState().fullScreen || window_->isFullScreen() || window_->isMaximized())
        return;
    const QScreen* shown = window_->screen();
    if (!shown)
        return;
    const QRect client = window_->geometry();
    const QRect fitted
        = viewer::clientInWorkArea(client, viewer::frameMarginsOf(*window_), shown->availableGeometry());
    if (fitted == client)
        return;
    log("viewer: '" + title() + "' frame kept inside the work area: " + frameText(client) + " -> "
        + frameText(fitted));
    window_->setGeometry(fitted);
}

} // namespace kovra::ui
