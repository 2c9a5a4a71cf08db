#include "app/ui/web/key_forwarding_web_view.h"

#include "app/shell/diag_log.h"
#include "app/shell/theme_store.h"
#include "app/ui/web/web_cookie_jar.h"
#include "app/viewer/connect/native_seat_creds.h"
#include "app/viewer/connect/viewer_http.h"
#include "app/viewer/control/control_rules.h"
#include "app/viewer/input/capture_decision.h"
#include "app/viewer/input/capture_level.h"
#include "app/viewer/input/tap/system_key_tap.h"
#include "app/viewer/open/viewer_seats.h"
#include "app/viewer/picture/connect_card.h"
#include "app/viewer/picture/host_away_wording.h"
#include "app/viewer/picture/link_trouble_view.h"
#include "app/viewer/support/connect_timeline.h"
#include "app/viewer/support/json_fields.h"
#include "app/viewer/web/page_gate.h"
#include "app/viewer/web/page_scripts.h"
#include "app/viewer/web/page_trouble.h"
#include "platform/mac_key_codes.h"

#include <QChildEvent>
#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QGuiApplication>
#include <QInputMethodEvent>
#include <QKeyEvent>
#include <QWebChannel>
#include <QWebEngineLoadingInfo>
#include <QWebEnginePage>
#include <QWebEngineProfile>
#include <QWebEngineScript>
#include <QWebEngineScriptCollection>
#include <QWebEngineSettings>
#include <QWheelEvent>
#include <nlohmann/json.hpp>

#include <cmath>
#include <cstdlib>
#include <filesystem>
#include <set>
#include <string_view>
#include <unistd.h>

namespace kovra::ui::web {

namespace vw = viewer::web;

namespace {

constexpr const char* kPostEvent = "kovra-seat-post";
// The page's word on the host, each at most once a second: "picture" (frames come), "live" (its
// media server answered), "host left" when the host's participant left the room, "host here" when
// a host is in the room (at the join, or back after it left), and "signal lost" when its signalling
// socket closed or failed.
constexpr const char* kPictureMessage = "kovraPicture";
// The page's identity in its room, once it joined: the host's floor and occupants name seats by it.
constexpr const char* kSelfMessage = "kovraSelf";

// The page's side of the messages: WebKit-style handlers whose postMessage hands the body over as
// a DOM event. The channel itself lives in an isolated world the page's scripts cannot reach.
std::string handlerShim()
{
    std::string names;
    for (const char* name :
        { vw::names::clip, vw::names::clipImage, vw::names::stats, vw::names::auth, vw::names::hostData,
            vw::names::console, vw::names::diag, vw::names::step, kPictureMessage, kSelfMessage })
        names += std::string(names.empty() ? "" : ",") + "\"" + name + "\"";
    return R"JS((function () {
  if (window.__kovraHandlersInstalled) return;
  window.__kovraHandlersInstalled = true;
  var handlers = {};
  [)JS" + names
        + R"JS(].forEach(function (n) {
    handlers[n] = { postMessage: function (body) {
      var isText = typeof body === "string";
      document.dispatchEvent(new CustomEvent(")JS"
        + kPostEvent + R"JS(", { detail: JSON.stringify({ n: n, b: isText ? body : null, t: isText }) }));
    } };
  });
  window.webkit = window.webkit || {};
  window.webkit.messageHandlers = handlers;
})();)JS";
}

// The isolated world's side: takes the events and passes them over the channel, holding the ones
// that come before the channel is up.
std::string channelRelay()
{
    return R"JS((function () {
  var held = [], seat = null;
  function pass(d) { seat.post(d.n, d.t ? d.b : "", !!d.t); }
  document.addEventListener(")JS"
        + std::string(kPostEvent) + R"JS(", function (e) {
    var d;
    try { d = JSON.parse(e.detail); } catch (x) { return; }
    if (!d || typeof d.n !== "string") return;
    if (seat) pass(d); else if (held.length < 256) held.push(d);
  }, true);
  new QWebChannel(qt.webChannelTransport, function (channel) {
    seat = channel.objects.kovraSeat;
    held.forEach(pass);
    held = [];
  });
})();)JS";
}

QWebEngineScript makeScript(const QString& name, const QString& source, quint32 world)
{
    QWebEngineScript script;
    script.setName(name);
    script.setSourceCode(source);
    script.setInjectionPoint(QWebEngineScript::DocumentCreation);
    script.setWorldId(world);
    script.setRunsOnSubFrames(false);
    return script;
}

class SeatPage : public QWebEnginePage {
public:
    SeatPage(QUrl seatURL, std::function<void(const std::string&)> log, QObject* parent)
        : QWebEnginePage(parent)
        , seatURL_(std::move(seatURL))
        , log_(std::move(log))
    {
    }
    void setSeatURL(QUrl url) { seatURL_ = std::move(url); }

protected:
    // The main frame stays on the seat's origin: a link or a script of the page cannot take the
    // seat (and its right to mint and to write the clipboard) to another site.
    bool acceptNavigationRequest(const QUrl& url, NavigationType, bool isMainFrame) override
    {
        if (!isMainFrame || vw::mainFrameMayLoad(seatURL_, url))
            return true;
        if (log_)
            log_("viewer: session page tried to leave its origin for " + url.host().toStdString()
                + "; it stays where it is");
        return false;
    }
    QWebEnginePage* createWindow(WebWindowType) override { return nullptr; }

private:
    QUrl seatURL_;
    std::function<void(const std::string&)> log_;
};

std::uint64_t macFlags(Qt::KeyboardModifiers mods, quint32 nativeModifiers)
{
    std::uint64_t flags = 0;
    if (mods & Qt::ShiftModifier)
        flags |= viewer::keyflags::shift;
    if (mods & Qt::ControlModifier)
        flags |= viewer::keyflags::control;
    if (mods & Qt::AltModifier)
        flags |= viewer::keyflags::option;
    if (mods & Qt::MetaModifier)
        flags |= viewer::keyflags::command;
    if (nativeModifiers & 0x2) // X's Lock mask: Caps Lock
        flags |= 0x10000;
    return flags;
}

} // namespace

bool glDrawsInSoftware(const std::filesystem::path& driFolder, const char* alwaysSoftware)
{
    if (alwaysSoftware && *alwaysSoftware && std::string_view(alwaysSoftware) != "0")
        return true;
    std::error_code error;
    for (const auto& entry : std::filesystem::directory_iterator(driFolder, error))
        if (entry.path().filename().string().starts_with("renderD"))
            return false;
    return true;
}

void prepareWebEngine()
{
    QByteArray flags = qgetenv("QTWEBENGINE_CHROMIUM_FLAGS");
    const auto add = [&](const QByteArray& flag) {
        if (!flags.contains(flag))
            flags += (flags.isEmpty() ? "" : " ") + flag;
    };
    add("--allow-loopback-in-peer-connection");
    add("--disable-features=WebRtcHideLocalIpsWithMdns");
    add("--autoplay-policy=no-user-gesture-required");
    // Where GL is drawn in software, the view's GL scene graph draws every page picture through
    // the software rasteriser and reads it back: the seat showed about 21 of the host's 30
    // pictures a second, some 190 ms late. Chromium's software compositor with Qt Quick's software
    // renderer shows all 30, about 30 ms behind the native seat. A backend the environment names
    // stays.
    if (glDrawsInSoftware("/dev/dri", std::getenv("LIBGL_ALWAYS_SOFTWARE"))
        && qEnvironmentVariableIsEmpty("QT_QUICK_BACKEND")) {
        add("--disable-gpu");
        qputenv("QT_QUICK_BACKEND", "software");
    }
    qputenv("QTWEBENGINE_CHROMIUM_FLAGS", flags);
    // Chromium's sandbox cannot start as root; everywhere else it stays on.
    if (geteuid() == 0)
        qputenv("QTWEBENGINE_DISABLE_SANDBOX", "1");
}

KeyForwardingWebView::KeyForwardingWebView(Args args, QWidget* parent)
    : QWebEngineView(parent)
    , args_(std::move(args))
{
    prepareWebEngine();
    // Every session's web view starts with a fresh console cookie in the shared store.
    installConsoleCookieJar();
    account::ConsoleSession::shared().ensureFresh();
    if (!args_.hooks.consoleMint)
        args_.hooks.consoleMint = [] { return account::ConsoleSession::shared().mint(); };
    if (!args_.hooks.syncKeyTap)
        args_.hooks.syncKeyTap = [] { viewer::SystemKeyTap::shared().sync(); };
    if (!args_.ports)
        args_.ports = vw::defaultPageSinkPorts();
    if (!args_.ports->step && !args_.timelineKey.empty())
        args_.ports->step = [key = args_.timelineKey](const std::string& what) {
            auto& timeline = viewer::ConnectTimeline::shared();
            what == "first frame shown" ? timeline.finish(key, what) : timeline.step(key, what);
        };
    // The page's steps move its connect card on as the native seat's connect moves its own; the
    // step port given hears them first.
    args_.ports->step = [this, given = std::move(args_.ports->step)](const std::string& what) {
        if (given)
            given(what);
        if (const auto stage = vw::connectStageOf(what))
            if (auto* card = qobject_cast<ConnectCard*>(connectCard_.data()))
                card->advanceTo(*stage);
    };
    if (!args_.hooks.log)
        args_.hooks.log = [](const std::string& line) { DiagLog::shared().log(line); };

    // The clipboard bridge serves the page's clipboard messages and the paste chord.
    if (auto clip = args_.clip.lock()) {
        std::weak_ptr<vw::ClipboardBridge> weak = clip;
        QPointer<KeyForwardingWebView> self(this);
        clip->webSend = [self](const std::string& json) {
            if (!self)
                return false;
            self->injectJSON(json);
            return true;
        };
        if (!args_.ports->clipText)
            args_.ports->clipText = [weak](const std::string& text) {
                if (auto c = weak.lock())
                    c->applyRemoteText(text);
            };
        if (!args_.ports->clipImage)
            args_.ports->clipImage = [weak](const std::optional<std::string>& b64) {
                if (auto c = weak.lock())
                    c->applyRemoteImage(b64);
            };
        if (!args_.hooks.pasteWillSend)
            args_.hooks.pasteWillSend = [weak] {
                auto c = weak.lock();
                return c ? c->smartPaste() : SmartPaste::remoteIsNewer;
            };
        if (!args_.hooks.imagePushWasRefused)
            args_.hooks.imagePushWasRefused = [weak] {
                auto c = weak.lock();
                return c && c->imagePushRefused();
            };
        if (!args_.hooks.pasteFallbackText)
            args_.hooks.pasteFallbackText = [weak]() -> std::optional<std::string> {
                auto c = weak.lock();
                return c ? c->pasteFallbackText() : std::nullopt;
            };
    }

    auto* page = new SeatPage(args_.url, args_.hooks.log, this);
    setPage(page);
    // A page that does not load gets the seat's own card (showLoadTrouble), not Chromium's page.
    page->settings()->setAttribute(QWebEngineSettings::ErrorPageEnabled, false);
    connect(page, &QWebEnginePage::loadingChanged, this,
        [this](const QWebEngineLoadingInfo& info) { showLoadTrouble(info); });
    // Black, as the session page and the native picture: Chromium's default white would flash
    // before the page's first paint.
    page->setBackgroundColor(Qt::black);
    // Until the page shows the host's picture the seat shows its connect card, never a black window
    // (the trouble cards, raised over it, take its place while they are up).
    auto* card = new ConnectCard(ThemeStore::shared(), args_.hostName.empty() ? "this device" : args_.hostName,
        1, std::nullopt, {}, ConnectCardStyles::current(), this);
    card->setObjectName(QStringLiteral("kovra.web.connectCard"));
    connectCard_ = card;
    placeTrouble(card);
    card->show();
    page->settings()->setAttribute(QWebEngineSettings::PlaybackRequiresUserGesture, false);
    page->settings()->setAttribute(QWebEngineSettings::FocusOnNavigationEnabled, true);

    sinks_ = new vw::PageSinks(
        args_.url, *args_.ports, [this](const std::string& script) { runScript(script); }, this);

    auto* post = new WebSeatPost;
    post->setParent(this);
    post->onPost = [this](const QString& name, const QString& body, bool isText) {
        vw::PageMessage message;
        message.name = name.toStdString();
        if (isText)
            message.text = body.toStdString();
        // Only the main frame has the relay, so the message is the main frame's; its origin is
        // the page's current one.
        message.frameURL = this->page()->url();
        message.mainFrame = true;
        if (message.name == kPictureMessage) {
            if (message.text && vw::fromSeatPage(loadedURL_, message.frameURL, true))
                notePicture(*message.text);
            return;
        }
        if (message.name == kSelfMessage) {
            if (message.text && !message.text->empty()
                && vw::fromSeatPage(loadedURL_, message.frameURL, true))
                seatIdentity_ = *message.text;
            return;
        }
        if (message.name == vw::names::hostData && message.text) {
            const auto parsed = nlohmann::json::parse(*message.text, nullptr, false);
            if (parsed.is_object() && json_fields::stringField(parsed, "t") == "evicted")
                hostEnded(viewer::control::evictedWords(parsed, args_.hostName));
            if (parsed.is_object() && json_fields::stringField(parsed, "t") == "floor"
                && vw::fromSeatPage(loadedURL_, message.frameURL, true)) {
                floorKnown_ = true;
                floorHolder_ = json_fields::stringField(parsed, "holder");
            }
            // Whether the floor is this seat's, and who else watches, by the seat's own identity.
            message.text = vw::hostDataForSeat(*message.text, seatIdentity_);
        }
        sinks_->receive(message);
    };
    channel_ = new QWebChannel(this);
    channel_->registerObject(QStringLiteral("kovraSeat"), post);
    page->setWebChannel(channel_, QWebEngineScript::ApplicationWorld);

    QFile channelJS(QStringLiteral(":/qtwebchannel/qwebchannel.js"));
    QString channelSource;
    if (channelJS.open(QIODevice::ReadOnly))
        channelSource = QString::fromUtf8(channelJS.readAll());
    else
        log("viewer: the web channel script is missing; the page's messages will not arrive");
    auto& scripts = page->scripts();
    scripts.insert(makeScript(QStringLiteral("kovra-channel"),
        channelSource + "\n" + QString::fromStdString(channelRelay()), QWebEngineScript::ApplicationWorld));
    scripts.insert(makeScript(QStringLiteral("kovra-handlers"), QString::fromStdString(handlerShim()),
        QWebEngineScript::MainWorld));
    scripts.insert(makeScript(QStringLiteral("kovra-hover-gate"),
        QString::fromStdString(vw::hoverGateScript()), QWebEngineScript::MainWorld));
    scripts.insert(makeScript(QStringLiteral("kovra-key-table"), QString::fromStdString(vw::keyTableScript()),
        QWebEngineScript::MainWorld));

    scrollTimer_.setSingleShot(true);
    scrollTimer_.setInterval(16);
    connect(&scrollTimer_, &QTimer::timeout, this, [this] {
        if (auto message = scroll_.flush())
            runScript(vw::plainInject(*message));
    });
    connect(this, &QWebEngineView::loadFinished, this, &KeyForwardingWebView::didFinish);
    connect(qGuiApp, &QGuiApplication::applicationStateChanged, this, [this] { pushSeatFocus(false); });
    installEventFilter(this);

    if (args_.registerSeat) {
        QPointer<KeyForwardingWebView> self(this);
        const auto deliver = [self](std::int64_t code, bool down, std::uint64_t flags) {
            if (self)
                self->runScript(vw::plainInject(vw::keyMessage(code, down, flags)));
        };
        viewer::ViewerSeats::shared().add(this, "web", deliver, deliver, [self](const std::string& json) {
            if (!self)
                return false;
            self->injectJSON(json);
            return true;
        });
    }

    const auto switches = args_.switches ? *args_.switches : vw::AutoQualitySwitches::system();
    if (switches.flagEnabled()) {
        timers_ = viewer::control::ControlTimers::mainLoop();
        vw::AutoQualityController::Ports ports;
        ports.inject = [this](const std::string& json) { injectJSON(json); };
        ports.log = [this](const std::string& line) { log(line); };
        ports.quality = args_.quality;
        ports.setQuality = args_.setQuality;
        ports.measure = [this]() -> std::optional<vw::AutoQualityController::Geometry> {
            if (!window() || !isVisible())
                return std::nullopt;
            return vw::AutoQualityController::Geometry { double(width()), double(height()),
                window()->devicePixelRatioF() };
        };
        ports.resizeWindow = [this](int w, int h) {
            if (QWidget* top = window(); top && top != this)
                top->setGeometry(80, 120, w, h);
        };
        ports.quit = [] { QCoreApplication::quit(); };
        autoQuality_ = std::make_unique<vw::AutoQualityController>(switches, std::move(ports), *timers_);
        if (args_.quality) {
            autoQuality_->qualityChanged(args_.quality());
            if (args_.watchQuality)
                qualityWatch_ = args_.watchQuality([this, seen = args_.quality()]() mutable {
                    const std::string now = args_.quality();
                    if (now == seen)
                        return;
                    seen = now;
                    autoQuality_->qualityChanged(now);
                });
        }
    }

    loadedURL_ = args_.url;
    load(loadedURL_);
    watchFocusProxy();
    healTimer_.setSingleShot(true);
    connect(&healTimer_, &QTimer::timeout, this, [this] { healAgain(); });
    pictureTimer_.setInterval(1000);
    connect(&pictureTimer_, &QTimer::timeout, this, [this] { watchPicture(); });
    pictureTimer_.start();
}

void KeyForwardingWebView::resizeEvent(QResizeEvent* event)
{
    QWebEngineView::resizeEvent(event);
    if (loadTrouble_)
        placeTrouble(loadTrouble_);
    if (connectCard_)
        placeTrouble(connectCard_);
    if (pictureTrouble_)
        placeTrouble(pictureTrouble_);
    if (autoQuality_)
        autoQuality_->recompute(false);
}

KeyForwardingWebView::~KeyForwardingWebView()
{
    qualityWatch_.reset();
    if (autoQuality_)
        autoQuality_->restoreForTeardown();
    autoQuality_.reset();
    if (args_.registerSeat)
        viewer::ViewerSeats::shared().remove(this);
}

void KeyForwardingWebView::log(const std::string& line) const
{
    if (args_.hooks.log)
        args_.hooks.log(line);
}

void KeyForwardingWebView::load(const QUrl& url)
{
    static_cast<SeatPage*>(page())->setSeatURL(url);
    sinks_->setSessionURL(url);
    seatIdentity_.reset(); // the new page joins as itself
    floorKnown_ = false; // and hears the host's floor afresh
    floorHolder_.reset();
    page()->load(url);
}

void KeyForwardingWebView::driving(const char* what)
{
    const auto now = std::chrono::steady_clock::now();
    const auto since = lastFloorTake_
        ? std::optional<double>(std::chrono::duration<double>(now - *lastFloorTake_).count())
        : std::nullopt;
    if (!vw::takesFloorWhenDriving(controlEnabled_, floorKnown_, floorHolder_, seatIdentity_, since))
        return;
    lastFloorTake_ = now;
    log("web seat: this seat is driving (" + std::string(what) + ") and "
        + (floorHolder_ ? *floorHolder_ + " holds the floor" : std::string("the floor is free"))
        + "; taking it for " + args_.hostName);
    injectJSON(R"({"t":"floor","a":"take"})");
}

void KeyForwardingWebView::setURL(const QUrl& url)
{
    if (url == loadedURL_)
        return;
    loadedURL_ = url;
    load(url);
    QTimer::singleShot(0, this, [this] { setFocus(); });
}

void KeyForwardingWebView::runScript(const std::string& script)
{
    page()->runJavaScript(QString::fromStdString(script), QWebEngineScript::MainWorld);
}

void KeyForwardingWebView::injectJSON(const std::string& json)
{
    runScript(vw::encodedInject(json));
}

void KeyForwardingWebView::pushSeatFocus(bool force)
{
    const bool focused = args_.hooks.focused ? args_.hooks.focused()
                                             : (QGuiApplication::applicationState() == Qt::ApplicationActive
                                                 && window() && window()->isActiveWindow());
    if (!force && lastSeatFocus_ == focused)
        return;
    const bool changed = lastSeatFocus_ != focused;
    lastSeatFocus_ = focused;
    runScript(vw::seatFocusScript(focused));
    if (changed)
        log(focused ? "viewer: hover gate OPEN (this window is key in the active app)"
                    : "viewer: hover gate CLOSED (pointer moves over this window stay on this computer)");
}

void KeyForwardingWebView::didFinish(bool ok)
{
    if (!ok) {
        // A failed or stopped load stays as the view shows it; only a finished page is worked on.
        emit pageReady(false);
        return;
    }
    if (!args_.timelineKey.empty())
        viewer::ConnectTimeline::shared().step(args_.timelineKey, "session page loaded");
    setFocus();
    if (args_.startViewOnly && !appliedViewOnly_) {
        appliedViewOnly_ = true;
        runScript(vw::kViewOnlyScript);
        controlEnabled_ = false;
        log("viewer: auto-started session opened VIEW-ONLY (control is one click away)");
    }
    QPointer<KeyForwardingWebView> self(this);
    page()->runJavaScript(
        QString::fromLatin1(vw::kPresenceCheck), QWebEngineScript::MainWorld, [self](const QVariant& result) {
            if (!self)
                return;
            std::optional<std::string> printed;
            if (result.isValid())
                printed = result.toString().toStdString();
            self->log(vw::presenceLine(printed));
        });
    if (args_.hooks.syncKeyTap)
        args_.hooks.syncKeyTap();
    pushSeatFocus(true);

    const auto landing = url().path().toStdString();
    std::optional<double> since;
    if (lastRecoveryAt_)
        since = std::chrono::duration<double>(std::chrono::steady_clock::now() - *lastRecoveryAt_).count();
    const std::optional<std::string> loadedPath
        = loadedURL_.isValid() ? std::optional<std::string>(loadedURL_.path().toStdString()) : std::nullopt;
    if (vw::shouldRecover(landing, loadedPath, since)) {
        lastRecoveryAt_ = std::chrono::steady_clock::now();
        log("console-session: session tab landed on " + landing
            + " — re-minting and returning to its device");
        auto recover = [](QPointer<KeyForwardingWebView> view,
                           std::function<QCoro::Task<bool>()> mint) -> QCoro::Task<void> {
            if (mint) {
                auto minting = mint();
                co_await minting;
            }
            if (view)
                view->load(view->loadedURL_);
        };
        auto task = recover(self, args_.hooks.consoleMint);
        (void)task;
    }
    emit pageReady(true);
}

void KeyForwardingWebView::forward(std::int64_t code, std::uint64_t flags)
{
    const auto masked = flags & viewer::keyflags::chordMods;
    runScript(vw::plainInject(vw::keyMessage(code, true, masked)));
    runScript(vw::plainInject(vw::keyMessage(code, false, masked)));
}

void KeyForwardingWebView::sendTextVerb(const QString& text)
{
    injectJSON(vw::textMessage(text.toStdString()));
}

bool KeyForwardingWebView::handleKey(std::int64_t macCode, std::uint64_t flags, bool down, const QString&)
{
    if (!(flags & viewer::keyflags::command))
        return false;
    const bool absorbing = args_.hooks.absorbing
        ? args_.hooks.absorbing()
        : viewer::absorbing(viewer::SystemKeyTap::shared().level.get());
    if (vw::reservedNow(absorbing, { viewer::keycodes::kV }).count(std::uint16_t(macCode)))
        return false;
    // A view-only seat sends no keys, and its paste chord pushes nothing of this computer's
    // clipboard to the host (the page drops the chord itself, but not a clipboard message).
    if (!controlEnabled_)
        return true;
    if (!down)
        return true; // the chord went as a down and an up with its press
    if (!vw::isPasteChord(macCode, flags)) {
        forward(macCode, flags);
        return true;
    }
    const auto outcome = args_.hooks.pasteWillSend ? args_.hooks.pasteWillSend() : SmartPaste::remoteIsNewer;
    const auto pasteEvent = [this](const std::string& line) {
        if (args_.hooks.pasteEvent)
            args_.hooks.pasteEvent(line);
        else
            log(line);
    };
    const char* word = outcome == SmartPaste::pushed ? "pushed"
        : outcome == SmartPaste::remoteIsNewer       ? "remoteIsNewer"
                                                     : "refused";
    pasteEvent(std::string("controller ⌘V → remote: paste rule says ") + word);
    switch (outcome) {
    case SmartPaste::pushed: {
        // The clipboard message and the chord travel the same ordered channel; the chord follows.
        QPointer<KeyForwardingWebView> self(this);
        QTimer::singleShot(30, this, [self, macCode, flags] {
            if (self)
                self->forward(macCode, flags);
        });
        return true;
    }
    case SmartPaste::remoteIsNewer:
        forward(macCode, flags);
        return true;
    case SmartPaste::refused:
        break;
    }
    if (args_.hooks.imagePushWasRefused && args_.hooks.imagePushWasRefused()) {
        pasteEvent("controller ⌘V → remote: an image push was refused, so the chord is SWALLOWED rather than "
                   "pasting the remote's own clipboard");
        return true;
    }
    const auto fallback = args_.hooks.pasteFallbackText ? args_.hooks.pasteFallbackText() : std::nullopt;
    if (fallback && !fallback->empty()) {
        const auto text = QString::fromStdString(*fallback);
        pasteEvent("controller ⌘V → remote: push refused, forwarding "
            + std::to_string(vw::characterCount(text.toStdU16String())) + " characters as text rather than a "
            + "chord that would paste the remote's own clipboard");
        sendTextVerb(text);
        return true;
    }
    pasteEvent("controller ⌘V → remote: push refused and nothing local to send as text, so the chord goes as "
               "before");
    forward(macCode, flags);
    return true;
}

void KeyForwardingWebView::insertText(
    const QString& text, bool inKeyDown, std::optional<QString> keyDownCharacters)
{
    const auto units = text.toStdU16String();
    std::optional<std::u16string> chars;
    if (keyDownCharacters)
        chars = keyDownCharacters->toStdU16String();
    const auto verdict = vw::decideInsertion(
        units, controlEnabled_, inKeyDown, chars ? std::optional<std::u16string_view>(*chars) : std::nullopt);
    const int count = vw::characterCount(units);
    if (vw::forwards(verdict)) {
        sendTextVerb(text);
        if (auto line = insertionNotes_.forwarded(count, verdict))
            log(*line);
    } else if (auto line = insertionNotes_.skipped(count, verdict)) {
        log(*line);
    }
}

void KeyForwardingWebView::handleScroll(const vw::ScrollEvent& event)
{
    const auto step = scroll_.take(event, controlEnabled_);
    if (!step.send.empty()) {
        const auto now = std::chrono::steady_clock::now();
        if (!lastScrollLog_ || now - *lastScrollLog_ > std::chrono::seconds(300)) {
            lastScrollLog_ = now;
            log(std::string("viewer: native scroll capture → remote (first of burst; precise=")
                + (event.precise ? "true" : "false") + ")");
        }
    }
    if (step.stopTimer)
        scrollTimer_.stop();
    for (const auto& message : step.send)
        runScript(vw::plainInject(message));
    if (step.startTimer)
        scrollTimer_.start();
}

void KeyForwardingWebView::childEvent(QChildEvent* event)
{
    QWebEngineView::childEvent(event);
    if (event->type() == QEvent::ChildAdded || event->type() == QEvent::ChildPolished)
        QTimer::singleShot(0, this, [this] { watchFocusProxy(); });
}

void KeyForwardingWebView::watchFocusProxy()
{
    QWidget* proxy = focusProxy();
    // The page's drawing surface comes after the seat's cards: it stays under them.
    if (proxy && connectCard_ && proxy != watchedProxy_)
        proxy->stackUnder(connectCard_);
    if (proxy && proxy != watchedProxy_) {
        if (watchedProxy_)
            watchedProxy_->removeEventFilter(this);
        watchedProxy_ = proxy;
        proxy->installEventFilter(this);
    }
    QWidget* top = window();
    if (top && top != this && top != watchedWindow_) {
        if (watchedWindow_)
            watchedWindow_->removeEventFilter(this);
        watchedWindow_ = top;
        top->installEventFilter(this);
        pushSeatFocus(true);
    }
}

bool KeyForwardingWebView::eventFilter(QObject* watched, QEvent* event)
{
    if (watched == watchedWindow_.data()) {
        if (event->type() == QEvent::WindowActivate || event->type() == QEvent::WindowDeactivate)
            pushSeatFocus(false);
        return false;
    }
    if (watched == this) {
        if (event->type() == QEvent::ParentChange || event->type() == QEvent::Show)
            watchFocusProxy();
        return false;
    }
    if (watched != watchedProxy_.data())
        return false;
    if (event->type() == QEvent::KeyPress && !static_cast<QKeyEvent*>(event)->isAutoRepeat())
        driving("key");
    else if (event->type() == QEvent::MouseButtonPress)
        driving("click");
    switch (event->type()) {
    case QEvent::ShortcutOverride:
    case QEvent::KeyPress:
    case QEvent::KeyRelease: {
        auto* key = static_cast<QKeyEvent*>(event);
        const auto flags = macFlags(key->modifiers(), key->nativeModifiers());
        if (!(flags & viewer::keyflags::command))
            return false;
        const auto code = platform::macCodeForXKeycode(std::uint8_t(key->nativeScanCode()));
        if (!code)
            return false;
        if (event->type() == QEvent::ShortcutOverride) {
            // Claim the chord before the app's shortcuts see it, unless it stays on this computer.
            const bool absorbing = args_.hooks.absorbing
                ? args_.hooks.absorbing()
                : viewer::absorbing(viewer::SystemKeyTap::shared().level.get());
            if (!vw::reservedNow(absorbing, { viewer::keycodes::kV }).count(*code)
                && !viewer::isFullScreenChord(*code, flags)) {
                event->accept();
                return true;
            }
            return false;
        }
        if (viewer::isFullScreenChord(*code, flags))
            return true; // the window's full-screen command took the press; neither half goes across
        return handleKey(*code, flags, event->type() == QEvent::KeyPress, key->text());
    }
    case QEvent::InputMethod: {
        auto* im = static_cast<QInputMethodEvent*>(event);
        if (!im->commitString().isEmpty())
            insertText(im->commitString(), false, std::nullopt);
        return false; // the page's own text input still gets it
    }
    case QEvent::Wheel: {
        auto* wheel = static_cast<QWheelEvent*>(event);
        vw::ScrollEvent e;
        // A phase means a trackpad gesture, whose deltas are precise even when zero (its end).
        e.precise = !wheel->pixelDelta().isNull() || wheel->phase() != Qt::NoScrollPhase;
        // Points for a precise device; lines for a wheel, whose notch is 120 eighths of a degree.
        const QPointF delta = e.precise ? QPointF(wheel->pixelDelta()) : QPointF(wheel->angleDelta()) / 120.0;
        e.dx = delta.x();
        e.dy = delta.y();
        switch (wheel->phase()) {
        case Qt::ScrollBegin:
            e.phase = vw::ScrollEvent::Phase::began;
            break;
        case Qt::ScrollUpdate:
            e.phase = vw::ScrollEvent::Phase::changed;
            break;
        case Qt::ScrollEnd:
            e.phase = vw::ScrollEvent::Phase::ended;
            break;
        case Qt::ScrollMomentum:
            e.momentum = vw::ScrollEvent::Phase::changed;
            break;
        default:
            break;
        }
        handleScroll(e);
        return true; // the view itself never scrolls
    }
    default:
        return false;
    }
}

} // namespace kovra::ui::web
